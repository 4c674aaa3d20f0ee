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

# The index maker is built from the same sources as the program's parser, so the indexes hold
# what a parse at start would make.
add_executable(make_ip_table_index
  "${CMAKE_SOURCE_DIR}/tools/make_ip_table_index.cpp"
  "${CMAKE_SOURCE_DIR}/src/lokar/ip_tables.cpp"
  "${CMAKE_SOURCE_DIR}/src/lokar/ip_table_image.cpp"
  "${CMAKE_SOURCE_DIR}/src/lokar/table_layout.cpp"
  "${CMAKE_SOURCE_DIR}/src/core/utf8.cpp"
  "${CMAKE_SOURCE_DIR}/src/platform/linux/large_memory.cpp")
target_include_directories(make_ip_table_index PRIVATE "${CMAKE_SOURCE_DIR}/src")
add_custom_command(
  OUTPUT "${HM_IP_TABLE_INDEX}"
  COMMAND make_ip_table_index "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}" "${HM_IP_TABLE_INDEX}"
  DEPENDS make_ip_table_index "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}"
  COMMENT "Indexing the built-in IP tables"
  VERBATIM)

add_custom_target(hm_ip_tables DEPENDS "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}" "${HM_IP_TABLE_INDEX}")
add_dependencies(harrowmark_lib hm_ip_tables)
hm_embed(TARGET harrowmark_lib SYMBOL hm_dbip_country FILE "${HM_IP_COUNTRY_TABLE}")
hm_embed(TARGET harrowmark_lib SYMBOL hm_dbip_asn FILE "${HM_IP_ASN_TABLE}")
hm_embed(TARGET harrowmark_lib SYMBOL hm_ip_table_index FILE "${HM_IP_TABLE_INDEX}")
