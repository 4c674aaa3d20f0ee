# Built-in world map: Natural Earth 1:110m admin-0 countries (the world-atlas TopoJSON) turned into
# the "LKXM" asset by tools/make_world_map.mjs, with ISO 3166-1 codes from Debian's iso-codes.
set(HM_ISO_3166_JSON "/usr/share/iso-codes/json/iso_3166-1.json" CACHE FILEPATH
    "ISO 3166-1 code table of Debian's iso-codes package")
if(NOT EXISTS "${HM_ISO_3166_JSON}")
  message(FATAL_ERROR "${HM_ISO_3166_JSON} is missing: run tools/setup-machine (package iso-codes)")
endif()

set(HM_WORLD_MAP_TOPOLOGY "${HM_NODE_MODULES}/world-atlas/countries-110m.json")
set(HM_WORLD_MAP_ASSET "${CMAKE_BINARY_DIR}/assets/world_map.lkxm")
add_custom_command(
  OUTPUT "${HM_WORLD_MAP_ASSET}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/assets"
  COMMAND "${HM_NODE}" "${CMAKE_SOURCE_DIR}/tools/make_world_map.mjs"
          "${HM_WORLD_MAP_TOPOLOGY}" "${HM_ISO_3166_JSON}" "${HM_WORLD_MAP_ASSET}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/make_world_map.mjs" "${HM_WORLD_MAP_TOPOLOGY}"
          "${HM_ISO_3166_JSON}" "${HM_NODE_MODULES}/earcut/src/earcut.js"
  COMMENT "Building the world map asset"
  VERBATIM)
add_custom_target(world_map_asset DEPENDS "${HM_WORLD_MAP_ASSET}")
add_dependencies(harrowmark_lib world_map_asset)
hm_embed(TARGET harrowmark_lib SYMBOL hm_world_map FILE "${HM_WORLD_MAP_ASSET}")
