#include "platform/library_search.hpp"

#include <windows.h>
#include <delayimp.h>

namespace hm {

namespace {

// The libraries that are not known to the system (its KnownDLLs, which always come from the
// system folder) are imported on first use (cmake/windows/delay_imports.cmake): each is loaded
// here, from the system folder alone, whatever the search order is at the time.
FARPROC WINAPI load_from_system_folder(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  return reinterpret_cast<FARPROC>(LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

void restrict_library_search() {
  // Names loaded at run time (the window toolkit's dwmapi, dinput8, xinput1_4 and opengl32) and
  // what they load in turn: from the system folder, never from the program's folder, the
  // current folder or PATH.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace hm

// The hook the delay-load helper asks before it loads a library (declared by <delayimp.h>).
PfnDliHook __pfnDliNotifyHook2 = hm::load_from_system_folder;
