# The DLLs the program imports that the system does not know (its KnownDLLs always come from the
# system folder) are delay-imported: loaded on first use, from the system folder alone
# (src/platform/windows/library_search.cpp), never from the program's folder, which is also its
# data folder. The result: HM_WINDOWS_DELAY_IMPORTS, the delay-import libraries to link in place
# of the import libraries, and the target windows_delay_imports that makes them.
set(HM_WINDOWS_DELAY_LOADED crypt32 fwpuclnt iphlpapi opengl32 winhttp wintrust)
find_program(HM_MINGW_NM ${HM_MINGW_TRIPLE}-nm REQUIRED)
find_program(HM_MINGW_DLLTOOL ${HM_MINGW_TRIPLE}-dlltool REQUIRED)
set(HM_WINDOWS_DELAY_IMPORTS "")
foreach(name IN LISTS HM_WINDOWS_DELAY_LOADED)
  find_library(HM_IMPORT_LIBRARY_${name} ${name} REQUIRED)
  set(output "${CMAKE_BINARY_DIR}/delay-imports/lib${name}_delay.a")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/delay-imports"
    COMMAND "${CMAKE_COMMAND}" -DNM=${HM_MINGW_NM} -DDLLTOOL=${HM_MINGW_DLLTOOL}
            -DIMPORT_LIBRARY=${HM_IMPORT_LIBRARY_${name}} -DDLL=${name}.dll -DOUTPUT=${output}
            -P "${CMAKE_SOURCE_DIR}/cmake/windows/delay_import_library.cmake"
    DEPENDS "${HM_IMPORT_LIBRARY_${name}}" "${CMAKE_SOURCE_DIR}/cmake/windows/delay_import_library.cmake"
    COMMENT "Making the delay-import library of ${name}.dll"
    VERBATIM)
  list(APPEND HM_WINDOWS_DELAY_IMPORTS "${output}")
endforeach()
add_custom_target(windows_delay_imports DEPENDS ${HM_WINDOWS_DELAY_IMPORTS})
