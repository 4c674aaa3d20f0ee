#pragma once
// Where the program's system libraries come from. A program that runs with more rights than
// the user who keeps its folder (on Windows, as administrator, from a folder that is also its
// data folder) must never load a library someone put beside it, nor one from the current folder
// or the search path.

namespace hm {

// Call first thing in `main`: from then on every system library loaded by name (by the
// program's delay-loaded imports, and by libraries such as the window toolkit that load theirs
// at run time) comes from the system folder only.
void restrict_library_search();

}  // namespace hm
