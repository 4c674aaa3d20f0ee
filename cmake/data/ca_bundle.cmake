# The root certificates the HTTPS client trusts: Debian's ca-certificates bundle as it is on the
# build machine, copied into the build folder and embedded, so the program never reads the
# certificate store of the machine it runs on.
set(HM_CA_BUNDLE_SOURCE "/etc/ssl/certs/ca-certificates.crt")
if(NOT EXISTS "${HM_CA_BUNDLE_SOURCE}")
  message(FATAL_ERROR "${HM_CA_BUNDLE_SOURCE} is missing: install ca-certificates (tools/setup-machine)")
endif()
set(HM_CA_BUNDLE "${CMAKE_BINARY_DIR}/data/ca-bundle.pem")
configure_file("${HM_CA_BUNDLE_SOURCE}" "${HM_CA_BUNDLE}" COPYONLY)
hm_embed(TARGET harrowmark_lib SYMBOL hm_ca_bundle FILE "${HM_CA_BUNDLE}")
