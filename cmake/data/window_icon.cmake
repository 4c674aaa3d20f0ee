# The window and tray icon, drawn by tools/make_window_icon.mjs as raw 256 x 256 RGBA.
set(HM_WINDOW_ICON "${CMAKE_BINARY_DIR}/assets/window_icon.rgba")
add_custom_command(
  OUTPUT "${HM_WINDOW_ICON}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/assets"
  COMMAND "${HM_NODE}" "${CMAKE_SOURCE_DIR}/tools/make_window_icon.mjs" "${HM_WINDOW_ICON}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/make_window_icon.mjs"
  COMMENT "Drawing the window icon"
  VERBATIM)
add_custom_target(window_icon_asset DEPENDS "${HM_WINDOW_ICON}")
add_dependencies(harrowmark_lib window_icon_asset)
hm_embed(TARGET harrowmark_lib SYMBOL hm_window_icon FILE "${HM_WINDOW_ICON}")
if(WIN32)
  include(${CMAKE_SOURCE_DIR}/cmake/windows_resources.cmake)
endif()
