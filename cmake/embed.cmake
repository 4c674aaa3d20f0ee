# hm_embed(TARGET target SYMBOL name FILE path)
# Links the bytes of `path` into `target` with the assembler's .incbin, so large
# data costs no compile time. C++ sees them as `name_begin` and `name_end`
# (declare them with HM_EMBEDDED_BLOB from core/embedded.hpp); they start on a
# 64-byte boundary, so arrays inside can be read in place on cache-line boundaries.
function(hm_embed)
  cmake_parse_arguments(E "" "TARGET;SYMBOL;FILE" "" ${ARGN})
  set(asm "${CMAKE_BINARY_DIR}/embed/${E_SYMBOL}.S")
  # Read-only data: .rodata on ELF, .rdata on PE/COFF. Only ELF has the note that keeps the
  # stack non-executable.
  if(WIN32)
    set(section "    .section .rdata,\"dr\"\n")
    set(stack_note "")
  else()
    set(section "    .section .rodata\n")
    set(stack_note "    .section .note.GNU-stack,\"\",@progbits\n")
  endif()
  file(WRITE "${asm}.in"
    "${section}"
    "    .balign 64\n"
    "    .global ${E_SYMBOL}_begin\n"
    "    .global ${E_SYMBOL}_end\n"
    "${E_SYMBOL}_begin:\n"
    "    .incbin \"${E_FILE}\"\n"
    "${E_SYMBOL}_end:\n"
    "    .byte 0\n"
    "${stack_note}")
  configure_file("${asm}.in" "${asm}" COPYONLY)
  # The assembler's dependency file does not list .incbin inputs, so the object depends on
  # the data explicitly, in the scope of the target's own folder where the object is built.
  set_source_files_properties("${asm}" TARGET_DIRECTORY ${E_TARGET} PROPERTIES OBJECT_DEPENDS "${E_FILE}")
  target_sources(${E_TARGET} PRIVATE "${asm}")
endfunction()
