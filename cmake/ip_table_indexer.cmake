# The index maker is built from the same sources as the program's parser, so the indexes hold
# what a parse at start would make. It runs on the build machine: the Linux build makes it as one
# of its own targets, a cross build through tools/host with the build machine's compiler.
function(hm_add_ip_table_indexer target source_dir)
  add_executable(${target}
    "${source_dir}/tools/make_ip_table_index.cpp"
    "${source_dir}/src/lokar/ip_tables.cpp"
    "${source_dir}/src/lokar/ip_table_image.cpp"
    "${source_dir}/src/lokar/table_layout.cpp"
    "${source_dir}/src/core/utf8.cpp"
    "${source_dir}/src/platform/linux/large_memory.cpp")
  target_include_directories(${target} PRIVATE "${source_dir}/src")
endfunction()
