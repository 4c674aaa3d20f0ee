#!/usr/bin/env bash
# Settings, clicked in the real window of a copy installed in a folder whose path holds a blank,
# a double quote and a "$": "Start at login" writes the autostart entry with a correct
# Exec= line and records it in config.json, and removes both again; allowlist mode, once
# confirmed, approves the program and the programs that keep this Linux desktop working that
# are installed here, each once, and keeps what was approved before.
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
hm_wait_for 120 hm_has_window || fail "no window"
hm_wait_drawn "$(hm_window_of_app)"
win="$(hm_window_of_app)"
hm_click "$win" $HM_CLICK_SETTINGS_BUTTON

hm_click "$win" $HM_CLICK_START_AT_LOGIN
hm_wait_for 120 test -f "$entry" || fail "no autostart entry"
hm_wait_for 120 setting_is start_with_windows true || fail "config.json: $(cat "$app/config.json")"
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

hm_click "$win" $HM_CLICK_START_AT_LOGIN
hm_wait_for 120 test ! -e "$entry" || fail "the autostart entry is still there"
hm_wait_for 120 setting_is start_with_windows false || fail "config.json: $(cat "$app/config.json")"

# The system programs installed here, by their real paths, each once: the confirmation lists
# them above its buttons.
mapfile -t system_programs < <(/usr/bin/python3 - <<'PY'
import os
seen = []
for p in ["/usr/lib/systemd/systemd-resolved", "/lib/systemd/systemd-resolved", "/usr/sbin/dnsmasq",
          "/usr/sbin/NetworkManager", "/usr/sbin/dhclient", "/sbin/dhclient", "/usr/sbin/dhcpcd",
          "/usr/sbin/wpa_supplicant", "/sbin/wpa_supplicant", "/usr/lib/systemd/systemd-timesyncd",
          "/lib/systemd/systemd-timesyncd", "/usr/sbin/chronyd", "/usr/sbin/ntpd", "/usr/lib/apt/methods/http",
          "/usr/lib/apt/methods/https", "/usr/libexec/packagekitd", "/usr/lib/packagekit/packagekitd"]:
    real = os.path.realpath(p)
    if os.path.isfile(real) and real not in seen:
        seen.append(real)
print("\n".join(seen))
PY
)
[ -n "${system_programs[0]:-}" ] || system_programs=()
read -r enable_x enable_y <<<"$HM_CLICK_ENABLE_ALLOWLIST"
hm_click "$win" $HM_CLICK_ALLOWLIST_CHECKBOX
hm_click "$win" "$enable_x" $((enable_y + ${#system_programs[@]} * HM_ALLOWLIST_PROGRAM_ROW))
hm_wait_for 120 setting_is allowlist_mode true || fail "config.json: $(cat "$app/config.json")"
/usr/bin/python3 - "$app/blocklist.json" "$exe" "${system_programs[@]}" <<'PY' || fail "allowed_apps: $(cat "$app/blocklist.json")"
import json, sys
allowed = json.load(open(sys.argv[1]))["allowed_apps"]
sys.exit(0 if allowed == ["c:\\windows\\system32\\LSASS.EXE", sys.argv[2]] + sys.argv[3:] else 1)
PY
kill -0 "$hm_app_pid" || fail "the program ended"
echo "settings OK"
