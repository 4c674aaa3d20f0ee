#!/usr/bin/env bash
# Settings, clicked in the real window of a copy installed in a folder whose path holds a blank,
# a double quote and a "$": "Start with Windows" writes the autostart entry with a correct
# Exec= line and records it in config.json, and removes both again; allowlist mode, once
# confirmed, approves the program and the four Windows services once, letter case ignored.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
source "$(dirname "$0")/lib/window_clicks.bash"
hm_start_xvfb
app="$work/my app\"s \$dir"
exe="$(hm_install "$app")"
entry="$XDG_CONFIG_HOME/autostart/harrowmark.desktop"
# An approval already listed in other letter case.
printf '%s' '{"countries": [], "asns": [], "feeds": [], "allowed_apps": ["c:\\windows\\system32\\LSASS.EXE"], "watch_next_id": 0}' \
  >"$app/blocklist.json"

setting_is() { grep -q "\"$1\": $2" "$app/config.json"; }

hm_start "$exe"
hm_wait_for 30 hm_has_window || fail "no window"
hm_wait_drawn "$(hm_window_of_app)"
win="$(hm_window_of_app)"
hm_click "$win" $HM_CLICK_SETTINGS_BUTTON

hm_click "$win" $HM_CLICK_START_WITH_WINDOWS
hm_wait_for 30 test -f "$entry" || fail "no autostart entry"
hm_wait_for 30 setting_is start_with_windows true || fail "config.json: $(cat "$app/config.json")"
# By the Desktop Entry rules: quoted, '"' and '$' escaped, then each backslash doubled.
expected_exec="Exec=\"$work/my app\\\\\"s \\\\\$dir/harrowmark\" --minimized"
grep -qxF "$expected_exec" "$entry" || fail "Exec line: $(grep '^Exec=' "$entry"), expected $expected_exec"
# What a desktop reads back from it: the executable and the option, each whole.
/usr/bin/python3 - "$entry" "$exe" <<'PY' || fail "a desktop reads another command from $(cat "$entry")"
import sys
from gi.repository import GLib
kf = GLib.KeyFile()
kf.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
ok, argv = GLib.shell_parse_argv(kf.get_string("Desktop Entry", "Exec").replace("%%", "%"))
sys.exit(0 if argv == [sys.argv[2], "--minimized"] else 1)
PY

hm_click "$win" $HM_CLICK_START_WITH_WINDOWS
hm_wait_for 30 test ! -e "$entry" || fail "the autostart entry is still there"
hm_wait_for 30 setting_is start_with_windows false || fail "config.json: $(cat "$app/config.json")"

hm_click "$win" $HM_CLICK_ALLOWLIST_CHECKBOX
hm_click "$win" $HM_CLICK_ENABLE_ALLOWLIST
hm_wait_for 30 setting_is allowlist_mode true || fail "config.json: $(cat "$app/config.json")"
/usr/bin/python3 - "$app/blocklist.json" "$exe" <<'PY' || fail "allowed_apps: $(cat "$app/blocklist.json")"
import json, sys
allowed = json.load(open(sys.argv[1]))["allowed_apps"]
sys.exit(0 if allowed == ["c:\\windows\\system32\\LSASS.EXE", sys.argv[2], "C:\\Windows\\System32\\svchost.exe",
                          "C:\\Windows\\System32\\wininit.exe", "C:\\Windows\\System32\\services.exe"] else 1)
PY
kill -0 "$hm_app_pid" || fail "the program ended"
echo "settings OK"
