#!/usr/bin/env bash
# The command line as the startup line reports it, and the start without a display.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"

# The part of the startup line after the time and version for the given arguments.
startup_fields() {
  rm -f "$app/startup.log"
  hm_start "$exe" "$@"
  hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line for $*"
  kill "$hm_app_pid"
  wait "$hm_app_pid" 2>/dev/null || true
  sed -E 's/^\S+Z harrowmark v1\.0\.0 start //' "$app/startup.log"
}

expect() {
  local want="$1"
  shift
  local got
  got="$(startup_fields "$@")"
  [ "$got" = "$want" ] || fail "arguments [$*]: '$got', expected '$want'"
}

expect "tray=false leftover_persistent=0 selftest= minimized=false"
expect "tray=false leftover_persistent=0 selftest= minimized=false" --selftest-connections --minimized
expect "tray=false leftover_persistent=0 selftest=25 minimized=false" --selftest-connections=+25
expect "tray=false leftover_persistent=0 selftest= minimized=false" --selftest-connections=-5
expect "tray=false leftover_persistent=0 selftest= minimized=false" --selftest-connections=
expect "tray=false leftover_persistent=0 selftest= minimized=false" --selftest-connections=2x
expect "tray=false leftover_persistent=0 selftest=3 minimized=false" --selftest-connections=3 --selftest-connections=x
expect "tray=false leftover_persistent=0 selftest=0 minimized=true" --selftest-connections 0 /minimized
expect "tray=false leftover_persistent=0 selftest= minimized=false" --MINIMIZED -minimized --minimized=1
expect "tray=false leftover_persistent=0 selftest= minimized=true" --hidden-test

# Without a display the window cannot be made: the error, exit code 1, the startup line kept.
rm -f "$app/startup.log"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$exe" --hidden-test 2>"$work/no-display" </dev/null
code=$?
set -e
[ "$code" -eq 1 ] || fail "exit code $code without a display"
grep -q '^Error: ' "$work/no-display" || fail "no error line: $(cat "$work/no-display")"
[ -s "$app/startup.log" ] || fail "no startup line without a display"
echo "launch arguments OK"
