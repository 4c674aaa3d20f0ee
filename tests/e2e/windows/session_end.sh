#!/usr/bin/env bash
# The end of the Windows session ends the program under Wine as its tray's "Exit" does, with the
# tray's window left out of it (as when the icon could not be added): its own hidden window
# agrees to the end, starts the exit work when told, and the program ends with code 0 by itself.
# Arguments: the executable, the build's Wine prefix, four that this script does not use, and
# session_end_probe.exe.
set -euo pipefail
source "$(dirname "$0")/../lib/common.bash" "$1"
source "$(dirname "$0")/../lib/wine.bash"
probe="$7"
hm_use_wine "$2"
hm_start_xvfb

app="$work/app"
mkdir -p "$app"
cp "$1" "$app/harrowmark.exe"
cp "$probe" "$work/session_end_probe.exe"

wine "$app/harrowmark.exe" --hidden-test 2>>"$work/stderr" >/dev/null &
hm_app_pid=$!
hm_pids+=("$hm_app_pid")
hm_wait_for 240 test -s "$app/startup.log" || fail "no startup line"

wine "$work/session_end_probe.exe" >"$work/probe.txt" 2>>"$work/stderr" || fail "the session end was refused: $(cat "$work/probe.txt")"
grep -qx 'HarrowmarkSessionEnd query: agreed' <(tr -d '\r' <"$work/probe.txt") ||
  fail "the program's window did not agree: $(cat "$work/probe.txt")"
grep -q '^HarrowmarkSessionEnd end: ' <(tr -d '\r' <"$work/probe.txt") ||
  fail "the program's window was not told: $(cat "$work/probe.txt")"
ended() { ! kill -0 "$hm_app_pid" 2>/dev/null; }
hm_wait_for 120 ended || fail "the program still runs after the end of the session: $(cat "$work/probe.txt")"
hm_wait_app
[ "$hm_app_code" -eq 0 ] || fail "exit code $hm_app_code after the end of the session"
echo "the end of the session ended the program without its tray: $(tr -d '\r' <"$work/probe.txt" | tr '\n' ';')"
