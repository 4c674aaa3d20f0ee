#!/usr/bin/env bash
# One program per data folder. A second start on the folder of a running program that is hidden
# in the notification area brings that program's window forward and ends with code 0, reading
# and writing nothing there, so the rules stay the running program's alone; --remove-all-rules
# still runs beside it. When the running program cannot answer (stopped), a second start ends
# with code 1 and says why on the standard error stream and in a desktop notification. A program
# that was killed stops no later start.
set -euo pipefail
source "$(dirname "$0")/lib/session_bus.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
hm_start_desktop
exe="$(hm_install)"
app="$(dirname "$exe")"
folder="$(readlink -f "$app")"
printf '%s' '{"countries": ["SE"], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0}' >"$app/blocklist.json"

starts() { grep -c 'harrowmark v1.0.0 start' "$app/startup.log" 2>/dev/null || true; }
workers() { grep -c 'worker start' "$app/wfp-diag.log" 2>/dev/null || true; }
first_shows() { [ -n "$(hm_viewable_windows_of "$first")" ]; }

hm_start "$exe" --minimized
first="$hm_app_pid"
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
grep -q ' tray=true ' "$app/startup.log" || fail "no tray: $(cat "$app/startup.log")"
hm_wait_for 60 hm_applies_at_least "$app" 2 || fail "no applies"
first_shows && fail "the window of a minimized start shows"
before="$(cat "$app/blocklist.json")"

code=0
"$exe" 2>"$work/second.txt" || code=$?
[ "$code" -eq 0 ] || fail "the second start ended with code $code: $(cat "$work/second.txt")"
[ "$(cat "$work/second.txt")" = "Harrowmark already runs on the data folder $folder: its window was brought forward." ] ||
  fail "the second start said: $(cat "$work/second.txt")"
hm_wait_for 120 first_shows || fail "the running program's window was not brought forward"
[ "$(starts)" -eq 1 ] || fail "a second start line: $(cat "$app/startup.log")"
[ "$(workers)" -eq 1 ] || fail "a second worker: $(cat "$app/wfp-diag.log")"
# (config.json is the running program's to change: it saves where its window is shown.)
[ "$(cat "$app/blocklist.json")" = "$before" ] || fail "the second start changed the rules"

"$exe" --remove-all-rules 2>"$work/remove.txt" || true
grep -q '^removed [0-9]* persistent WFP filters' "$work/remove.txt" ||
  fail "--remove-all-rules beside the program: $(cat "$work/remove.txt")"

# Stopped, it cannot answer: the second start waits its while, then gives up and says so.
kill -STOP "$first"
code=0
"$exe" 2>"$work/stopped.txt" || code=$?
kill -CONT "$first"
[ "$code" -eq 1 ] || fail "a start beside a stopped program ended with code $code: $(cat "$work/stopped.txt")"
refused="Harrowmark already runs on the data folder $folder and could not be asked to show its window (it did not answer). Only one copy may run on a data folder: this one ends."
[ "$(cat "$work/stopped.txt")" = "$refused" ] || fail "a start beside a stopped program said: $(cat "$work/stopped.txt")"
told() { grep '"event": "notify"' "$work/desktop.log" | grep -qF '(it did not answer)'; }
hm_wait_for 60 told || fail "no notification of the refused start: $(cat "$work/desktop.log")"
[ "$(starts)" -eq 1 ] || fail "a start line beside the stopped program: $(cat "$app/startup.log")"

# Killed: nothing of it keeps the next start from running.
kill -KILL "$first"
wait "$first" 2>/dev/null || true
hm_start "$exe" --minimized
hm_wait_for 60 eval '[ "$(starts)" -eq 2 ]' || fail "no start after the program was killed: $(cat "$work/stderr")"
kill -0 "$hm_app_pid" || fail "the start after the killed program ended: $(cat "$work/stderr")"
echo "second start OK"
