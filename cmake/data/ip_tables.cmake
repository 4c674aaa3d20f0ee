# Built-in IP tables: the country table (LKXB) and the ASN table (LKXA), converted from the
# pinned ip-location-db packages at build time and linked into harrowmark_lib.
set(HM_IP_COUNTRY_TABLE "${CMAKE_BINARY_DIR}/data/dbip-country.bin")
set(HM_IP_ASN_TABLE "${CMAKE_BINARY_DIR}/data/dbip-asn.bin")
add_custom_command(
  OUTPUT "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}"
  COMMAND "${HM_NODE}" "${CMAKE_SOURCE_DIR}/tools/make_ip_tables.mjs" "${HM_NODE_MODULES}"
          "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/make_ip_tables.mjs" "${CMAKE_SOURCE_DIR}/tools/package-lock.json"
  COMMENT "Converting the DB-IP country and ASN data into the built-in IP tables"
  VERBATIM)
add_custom_target(hm_ip_tables DEPENDS "${HM_IP_COUNTRY_TABLE}" "${HM_IP_ASN_TABLE}")
add_dependencies(harrowmark_lib hm_ip_tables)
hm_embed(TARGET harrowmark_lib SYMBOL hm_dbip_country FILE "${HM_IP_COUNTRY_TABLE}")
hm_embed(TARGET harrowmark_lib SYMBOL hm_dbip_asn FILE "${HM_IP_ASN_TABLE}")
