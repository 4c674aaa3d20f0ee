#pragma once
// Errors the window system reports about requests of the program (say, focusing a window that
// something else has just hidden) are written to standard error and otherwise ignored: none of
// them may end the program.

namespace hm {

// Installs the handler for the whole process. Call once, before the GUI framework starts: the
// framework's own handling of errors of its calls, which sets a handler of its own for a call
// and then puts back the one it found, stays as it is.
void keep_window_system_errors_nonfatal();

}  // namespace hm
