# The resources of harrowmark.exe: the icon (the window icon the program draws, turned into an
# .ico at build time), the version information and the manifest that asks for administrator
# rights.
set(HM_WINDOWS_ICO "${CMAKE_BINARY_DIR}/assets/harrowmark.ico")
set(HM_WINDOWS_MANIFEST "${CMAKE_SOURCE_DIR}/cmake/windows/harrowmark.manifest")
add_custom_command(
  OUTPUT "${HM_WINDOWS_ICO}"
  COMMAND "${HM_NODE}" "${CMAKE_SOURCE_DIR}/tools/make_window_ico.mjs" "${HM_WINDOW_ICON}" "${HM_WINDOWS_ICO}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/make_window_ico.mjs" "${HM_WINDOW_ICON}"
  COMMENT "Making the executable's icon"
  VERBATIM)
set(HM_WINDOWS_RESOURCES "${CMAKE_BINARY_DIR}/windows/harrowmark.rc")
configure_file("${CMAKE_SOURCE_DIR}/cmake/windows/harrowmark.rc.in" "${HM_WINDOWS_RESOURCES}" @ONLY)
add_custom_target(windows_icon DEPENDS "${HM_WINDOWS_ICO}")
add_dependencies(harrowmark windows_icon)
target_sources(harrowmark PRIVATE "${HM_WINDOWS_RESOURCES}")
# windres does not report the files a .rc names.
set_source_files_properties("${HM_WINDOWS_RESOURCES}" TARGET_DIRECTORY harrowmark PROPERTIES
  OBJECT_DEPENDS "${HM_WINDOWS_ICO};${HM_WINDOWS_MANIFEST}")
