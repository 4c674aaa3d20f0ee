#pragma once
// Gives the program's standard output and error to the console it was started from, where the
// system does not do so for a windowed program by itself, for as long as a line needs it.

namespace hm {

// Call first thing at start, before anything is printed. Streams already redirected (to a file or
// a pipe) are left as they are; without a console to join it does nothing. Called again after
// `detach_parent_console`, it joins the console once more for a line that needs it.
void attach_parent_console();

// Leaves the console `attach_parent_console` joined: Ctrl+C, Ctrl+Break or closing that console
// no longer end the program. The streams it gave to the console then go nowhere.
void detach_parent_console();

}  // namespace hm
