#!/usr/bin/env bash
# In enforcing mode a new application's real connection raises exactly one balloon, sent to
# the desktop's notification server; with "--hidden-test" none.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/session_bus.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
hm_start_desktop
hm_tcp_server 11.22.33.44 8080
bash_exe="$(readlink -f "$(command -v bash)")"

# Balloons about the newcomer (the server's side of the connection is a new program too).
notifications() {
  local count
  count="$(grep '"event": "notify"' "$work/desktop.log" 2>/dev/null | grep -c '"body": "newcomer ')" || true
  echo "${count:-0}"
}

# Runs a fresh data folder in enforcing mode with the given options until its first applies,
# then lets a copy of a program without a profile connect; the connection stays open until
# hm_tcp_close, so its closing socket raises nothing before the checks.
connect_newcomer() {
  local exe app
  exe="$(hm_install "$work/$1")"
  app="$(dirname "$exe")"
  shift
  cp "$bash_exe" "$app/newcomer"
  hm_write_config "$app" 'config["baseline"]["mode"] = "Enforcing"'
  hm_start "$exe" "$@"
  hm_wait_for 60 hm_applies_at_least "$app" 2 || fail "no first applies"
  hm_tcp_open "$app/newcomer" 11.22.33.44 8080
  alerted() { grep -q '"kind": "NewApp"' "$app/alerts.json" 2>/dev/null; }
  hm_wait_for 120 alerted || fail "no alert"
}

connect_newcomer hidden --hidden-test
hm_wait_saves "$work/hidden" 2
[ "$(notifications)" -eq 0 ] || fail "a balloon in hidden-test mode"
hm_tcp_close
kill "$hm_app_pid"

connect_newcomer shown
notified() { [ "$(notifications)" -ge 1 ]; }
hm_wait_for 120 notified || fail "no balloon: $(cat "$work/desktop.log")"
hm_wait_saves "$work/shown" 2
[ "$(notifications)" -eq 1 ] || fail "$(notifications) balloons for one alert"
python3 - "$work/desktop.log" <<'PY' || fail "balloon: $(grep notify "$work/desktop.log")"
import json, sys
note = next(n for n in map(json.loads, open(sys.argv[1]))
            if n["event"] == "notify" and n["body"].startswith("newcomer "))
assert note["app_name"] == "Harrowmark", note
assert note["summary"] == "Harrowmark alert", note
# The stand-in server reads markup, so the body arrives escaped.
assert note["body"] == "newcomer new app -&gt; 11.22.33.44:8080 (US)", note
assert note["expire_timeout"] == 5000, note
PY
echo "alert notification OK"
