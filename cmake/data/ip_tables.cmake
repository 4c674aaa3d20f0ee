# Built-in IP tables: the country table (LKXB) and the ASN table (LKXA), converted from the
# pinned ip-location-db packages at build time, and their lookup indexes, made by the
# program's own parser; all three linked into harrowmark_lib.
set(HM_IP_COUNTRY_TABLE "${CMAKE_BINARY_DIR}/data/dbip-country.bin")
set(HM_IP_ASN_TABLE "${CMAKE_BINARY_DIR}/data/dbip-asn.bin")
set(HM_IP_TABLE_INDEX "${CMAKE_BINARY_DIR}/data/ip-table-index.bin")
add_custom_command(
  OUTPUT "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}"
  COMMAND "${HM_NODE}" "${CMAKE_SOURCE_DIR}/tools/make_ip_tables.mjs" "${HM_NODE_MODULES}"
          "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/make_ip_tables.mjs" "${CMAKE_SOURCE_DIR}/tools/package-lock.json"
  COMMENT "Converting the DB-IP country and ASN data into the built-in IP tables"
  VERBATIM)

include(${CMAKE_SOURCE_DIR}/cmake/ip_table_indexer.cmake)
if(CMAKE_CROSSCOMPILING)
  # A program of the target system cannot run here: build the index maker for the build machine.
  include(ExternalProject)
  set(HM_HOST_TOOLS_DIR "${CMAKE_BINARY_DIR}/host-tools")
  set(HM_IP_TABLE_INDEXER "${HM_HOST_TOOLS_DIR}/make_ip_table_index")
  set(HM_HOST_CXX "c++" CACHE STRING "The build machine's C++ compiler, for the tools the build runs")
  ExternalProject_Add(host_tools
    SOURCE_DIR "${CMAKE_SOURCE_DIR}/tools/host"
    BINARY_DIR "${HM_HOST_TOOLS_DIR}"
    CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${HM_HOST_CXX}
               -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS "${HM_IP_TABLE_INDEXER}")
  set(HM_IP_TABLE_INDEXER_DEPENDS host_tools "${HM_IP_TABLE_INDEXER}")
else()
  hm_add_ip_table_indexer(make_ip_table_index "${CMAKE_SOURCE_DIR}")
  set(HM_IP_TABLE_INDEXER make_ip_table_index)
  set(HM_IP_TABLE_INDEXER_DEPENDS make_ip_table_index)
endif()
add_custom_command(
  OUTPUT "${HM_IP_TABLE_INDEX}"
  COMMAND ${HM_IP_TABLE_INDEXER} "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}" "${HM_IP_TABLE_INDEX}"
  DEPENDS ${HM_IP_TABLE_INDEXER_DEPENDS} "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}"
  COMMENT "Indexing the built-in IP tables"
  VERBATIM)

add_custom_target(hm_ip_tables DEPENDS "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}" "${HM_IP_TABLE_INDEX}")
add_dependencies(harrowmark_lib hm_ip_tables)
hm_embed(TARGET harrowmark_lib SYMBOL hm_dbip_country FILE "${HM_IP_COUNTRY_TABLE}")
hm_embed(TARGET harrowmark_lib SYMBOL hm_dbip_asn FILE "${HM_IP_ASN_TABLE}")
hm_embed(TARGET harrowmark_lib SYMBOL hm_ip_table_index FILE "${HM_IP_TABLE_INDEX}")
