#pragma once
// Whether this process runs with an administrator's full rights (elevated), as a start through
// the manifest or the logon task at the highest run level gives it.

namespace hm {

// False when the process token cannot be read: the caller then acts as for an ordinary user.
bool process_is_elevated();

}  // namespace hm
