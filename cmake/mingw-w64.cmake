# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (GCC, posix thread model). Every
# program is linked statically against the C++ runtime and winpthreads, so harrowmark.exe and the
# test programs need no DLL beside them.
#
# The third-party libraries come from the prefix that tools/setup-windows-deps builds: pass it as
# -DHM_WINDOWS_DEPS=... (or in the environment as HM_WINDOWS_DEPS).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HM_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${HM_MINGW_TRIPLE}-gcc-posix)

if(NOT HM_WINDOWS_DEPS AND DEFINED ENV{HM_WINDOWS_DEPS})
  set(HM_WINDOWS_DEPS "$ENV{HM_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HM_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${HM_MINGW_TRIPLE})
if(HM_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${HM_WINDOWS_DEPS}")
  # pkg-config sees only the prefix's .pc files, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${HM_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
# Programs (node, wine, xvfb-run) are the build machine's; headers, libraries and packages only
# the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ runtimes, and the static winpthread (its import library would otherwise win).
set(HM_MINGW_STATIC_LINK "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${HM_MINGW_STATIC_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${HM_MINGW_STATIC_LINK}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${HM_MINGW_STATIC_LINK}")
