# The BPF programs (src/service/nft/bpf/): compiled by clang for the BPF target, linked by
# bpftool (which drops the DWARF and keeps the BTF that CO-RE needs) and turned into a libbpf
# skeleton header that holds the object, so the program carries its BPF code inside.
find_program(HM_CLANG clang REQUIRED)
find_program(HM_BPFTOOL bpftool HINTS /usr/sbin /sbin REQUIRED)
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)

set(HM_BPF_SOURCE_DIR "${CMAKE_SOURCE_DIR}/src/service/nft/bpf")
set(HM_BPF_OUT "${CMAKE_BINARY_DIR}/bpf")
file(MAKE_DIRECTORY "${HM_BPF_OUT}")

# <name>.skel.h from bpf/<name>.bpf.c, with the skeleton named <name>_bpf.
function(hm_bpf_skeleton name description)
  add_custom_command(
    OUTPUT "${HM_BPF_OUT}/${name}.skel.h"
    COMMAND "${HM_CLANG}" -target bpf -O2 -g -Wall
            -I "/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}" -I "${HM_BPF_SOURCE_DIR}"
            -c "${HM_BPF_SOURCE_DIR}/${name}.bpf.c" -o "${HM_BPF_OUT}/${name}.bpf.o"
    COMMAND "${HM_BPFTOOL}" gen object "${HM_BPF_OUT}/${name}.o" "${HM_BPF_OUT}/${name}.bpf.o"
    COMMAND sh -c "\"$1\" gen skeleton \"$2\" name $4 > \"$3.tmp\" && mv \"$3.tmp\" \"$3\""
            sh "${HM_BPFTOOL}" "${HM_BPF_OUT}/${name}.o" "${HM_BPF_OUT}/${name}.skel.h" "${name}_bpf"
    DEPENDS "${HM_BPF_SOURCE_DIR}/${name}.bpf.c" "${HM_BPF_SOURCE_DIR}/${name}_abi.h"
            "${HM_BPF_SOURCE_DIR}/kernel_types.h"
    COMMENT "Building the ${description} BPF programs"
    VERBATIM)
  target_sources(harrowmark_lib PRIVATE "${HM_BPF_OUT}/${name}.skel.h")
endfunction()

hm_bpf_skeleton(app_marker "socket-marking")
hm_bpf_skeleton(flow_owners "flow-recording")
target_include_directories(harrowmark_lib PRIVATE "${HM_BPF_OUT}")
target_link_libraries(harrowmark_lib PUBLIC PkgConfig::LIBBPF)
