# The window's fonts: DejaVu Sans (regular and bold) and DejaVu Sans Mono from Debian's
# fonts-dejavu-core, embedded so the program never depends on the fonts of the machine it runs on.
set(HM_DEJAVU_DIR "/usr/share/fonts/truetype/dejavu" CACHE PATH "Folder of Debian's fonts-dejavu-core")
foreach(font IN ITEMS DejaVuSans DejaVuSans-Bold DejaVuSansMono)
  if(NOT EXISTS "${HM_DEJAVU_DIR}/${font}.ttf")
    message(FATAL_ERROR "${HM_DEJAVU_DIR}/${font}.ttf is missing: run tools/setup-machine (package fonts-dejavu-core)")
  endif()
endforeach()
hm_embed(TARGET harrowmark_lib SYMBOL hm_font_dejavu_sans FILE "${HM_DEJAVU_DIR}/DejaVuSans.ttf")
hm_embed(TARGET harrowmark_lib SYMBOL hm_font_dejavu_sans_bold FILE "${HM_DEJAVU_DIR}/DejaVuSans-Bold.ttf")
hm_embed(TARGET harrowmark_lib SYMBOL hm_font_dejavu_sans_mono FILE "${HM_DEJAVU_DIR}/DejaVuSansMono.ttf")
