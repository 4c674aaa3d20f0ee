#pragma once
// Gives the program's standard output and error to the console it was started from, where the
// system does not do so for a windowed program by itself.

namespace hm {

// Call first thing at start, before anything is printed. Streams already redirected (to a file or
// a pipe) are left as they are; without a console to join it does nothing.
void attach_parent_console();

}  // namespace hm
