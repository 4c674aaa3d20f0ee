#!/usr/bin/env bash
# Without a notification-area watcher the program runs without an icon, and a window started
# with "--minimized" is shown, since nothing else could show it.
set -euo pipefail
source "$(dirname "$0")/lib/session_bus.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
hm_start_desktop --no-watcher
exe="$(hm_install)"
app="$(dirname "$exe")"

hm_start "$exe" --minimized
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
grep -Eq ' tray=false .* minimized=true$' "$app/startup.log" || fail "startup line: $(cat "$app/startup.log")"
hm_wait_for 120 hm_has_window || fail "the minimized window without a tray stayed hidden"
echo "tray missing OK"
