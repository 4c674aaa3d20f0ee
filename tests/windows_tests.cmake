# The Windows build's tests, run under Wine: the portable unit and whole-frame tests and the
# Windows layer's own (tests/windows/). One program per folder, as in the Linux build. A test file
# that names a Linux implementation or a POSIX-only facility (FIFOs, waiting for child processes),
# itself or through a header of tests/ it includes, stays out, and so do the folders that exist
# only for Linux services.
set(HM_LINUX_ONLY_GROUPS x11 desktop nft e2e service)
# Tests of a Linux implementation through a portable header.
set(HM_LINUX_ONLY_TESTS platform/system_texts_test.cpp frame/linux_texts_test.cpp)

set(HM_POSIX_ONLY_INCLUDES "platform/linux/|service/|platform/engine_protocol|fifo_unblocker\\.hpp|sys/wait\\.h")

# Whether `file` or a header it includes from tests/ (followed through) names one of those.
function(hm_names_posix_only file result)
  get_property(known GLOBAL PROPERTY "hm_posix_only_${file}" SET)
  if(known)
    get_property(answer GLOBAL PROPERTY "hm_posix_only_${file}")
    set(${result} ${answer} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "hm_posix_only_${file}" FALSE)  # stops include cycles
  set(answer FALSE)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  get_filename_component(dir "${file}" DIRECTORY)
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]+)[\">].*$" "\\1" name "${line}")
    if(name MATCHES "${HM_POSIX_ONLY_INCLUDES}")
      set(answer TRUE)
      break()
    endif()
    get_filename_component(header "${dir}/${name}" ABSOLUTE)
    if(EXISTS "${header}" AND header MATCHES "^${CMAKE_CURRENT_SOURCE_DIR}/")
      hm_names_posix_only("${header}" nested)
      if(nested)
        set(answer TRUE)
        break()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "hm_posix_only_${file}" ${answer})
  set(${result} ${answer} PARENT_SCOPE)
endfunction()

# Every test program runs through tools/run-under-wine in a Wine prefix of the build's own, which
# its first run makes. Tests that open windows need an X display: run ctest inside xvfb-run
# (tools/test-windows does).
find_program(HM_WINE wine REQUIRED)
find_program(HM_WINEBOOT wineboot REQUIRED)
set(HM_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(HM_WINE_RUNNER "${CMAKE_SOURCE_DIR}/tools/run-under-wine")

file(GLOB HM_TEST_GROUPS LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
foreach(dir IN LISTS HM_TEST_GROUPS)
  get_filename_component(group "${dir}" NAME)
  # support/ holds what the groups share, and its process set-up is the Linux programs'.
  if(NOT IS_DIRECTORY "${dir}" OR group IN_LIST HM_LINUX_ONLY_GROUPS OR group STREQUAL "support")
    continue()
  endif()
  file(GLOB candidates CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(group_sources "")
  foreach(source IN LISTS candidates)
    hm_names_posix_only("${source}" posix_only)
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${source}")
    if(NOT posix_only AND NOT relative IN_LIST HM_LINUX_ONLY_TESTS)
      list(APPEND group_sources "${source}")
    endif()
  endforeach()
  if(NOT group_sources)
    continue()
  endif()
  add_executable(${group}_tests ${group_sources})
  hm_test_program_flags(${group}_tests)
  set_target_properties(${group}_tests PROPERTIES CROSSCOMPILING_EMULATOR "${HM_WINE_RUNNER};${HM_WINE_PREFIX}")
  list(APPEND HM_UNIT_TEST_PROGRAMS ${group}_tests)
  target_link_libraries(${group}_tests PRIVATE harrowmark_lib GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${group}_tests PRIVATE
    HM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" HM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Listed when ctest starts, not at build time: listing means starting the program under Wine.
  gtest_discover_tests(${group}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT 300)
endforeach()

add_custom_target(unit_tests DEPENDS ${HM_UNIT_TEST_PROGRAMS})

# End-to-end scripts of the Windows executable under Wine (tests/e2e/windows/*.sh), each given the
# executable, the build's Wine prefix (copied, so each script has a Wine server of its own) and
# the programs they run beside it: a program that makes a connection, a library to plant under a
# system library's name, a program that loads a library without care, one that waits for the
# taskbar and one that ends the session for the program. They start their own X
# server, so they need no display.
add_executable(tcp_client_probe ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/tcp_client_probe.cpp)
target_link_libraries(tcp_client_probe PRIVATE ws2_32)
add_library(planted_library SHARED ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/planted_library.cpp)
add_executable(library_load_probe ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/library_load_probe.cpp)
target_link_options(library_load_probe PRIVATE -municode)
add_executable(tray_ready_probe ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/tray_ready_probe.cpp)
add_executable(session_end_probe ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/session_end_probe.cpp)
file(GLOB HM_WINDOWS_E2E_SCRIPTS CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/*.sh")
foreach(script IN LISTS HM_WINDOWS_E2E_SCRIPTS)
  get_filename_component(name "${script}" NAME_WE)
  add_test(NAME e2e.windows.${name}
           COMMAND bash "${script}" "$<TARGET_FILE:harrowmark>" "${HM_WINE_PREFIX}" "$<TARGET_FILE:tcp_client_probe>"
                   "$<TARGET_FILE:planted_library>" "$<TARGET_FILE:library_load_probe>" "$<TARGET_FILE:tray_ready_probe>"
                   "$<TARGET_FILE:session_end_probe>")
  set_tests_properties(e2e.windows.${name} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 RESOURCE_LOCK program)
endforeach()
