#!/usr/bin/env bash
# The notification-area icon on a private session bus with a stand-in desktop: its menu, read
# over the bus, and what its items do; without a watcher the program runs without an icon.
set -euo pipefail
source "$(dirname "$0")/lib/session_bus.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb

# A stand-in file manager that records how it was started.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/xdg-open.args"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

hm_start_desktop
exe="$(hm_install)"
app="$(dirname "$exe")"
# Persistent filters outlive the program unless something removes them.
hm_write_config "$app" 'config["persistent_rules"] = True'
printf '{"countries": ["LI"], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0}' >"$app/blocklist.json"
persistent_filters() { "$exe" --remove-all-rules 2>&1 | sed -E 's/^removed ([0-9]+) .*/\1/'; }

hm_start "$exe"
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
grep -q ' tray=true ' "$app/startup.log" || fail "no tray: $(cat "$app/startup.log")"
hm_wait_for 60 hm_applies_at_least "$app" 2 || fail "no applies"
expected="Hide window
Pause blocking
Baseline: Off (disabled)
Open data folder
Remove all rules and exit
Exit"
menu_is() { [ "$(hm_menu_labels)" = "$1" ]; }
hm_wait_for 120 menu_is "$expected" || fail "menu: $(hm_menu_labels)"

hm_desktop click 104 >/dev/null
hm_wait_for 120 test -s "$work/xdg-open.args" || fail "xdg-open was not started"
[ "$(cat "$work/xdg-open.args")" = "$app" ] || fail "xdg-open got: $(cat "$work/xdg-open.args")"

hm_desktop click 101 >/dev/null
hm_wait_for 120 menu_is "${expected/Hide window/Show window}" || fail "menu after hiding: $(hm_menu_labels)"

# Pausing removes the installed filters: none is left to outlive the program.
hm_desktop click 102 >/dev/null
hm_wait_for 120 menu_is "${expected/Pause blocking/Resume blocking}" || fail "menu after pausing: $(hm_menu_labels)"
hm_desktop click 199 >/dev/null
hm_wait_app
[ "$hm_app_code" -eq 0 ] || fail "Exit ended the program with code $hm_app_code"
[ "$(persistent_filters)" = "0" ] || fail "filters left after a pause"

# "Remove all rules and exit" leaves no filter of the program behind.
rm -f "$app/startup.log"
hm_start "$exe"
hm_wait_for 60 test -s "$app/startup.log" || fail "no second startup line"
hm_wait_for 60 hm_applies_at_least "$app" 4 || fail "no applies at the second start"
hm_desktop click 105 >/dev/null
hm_wait_app
[ "$hm_app_code" -eq 0 ] || fail "Remove all rules and exit ended with code $hm_app_code"
[ "$(persistent_filters)" = "0" ] || fail "filters left after Remove all rules and exit"

echo "tray menu OK"
