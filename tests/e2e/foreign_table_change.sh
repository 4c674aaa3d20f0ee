#!/usr/bin/env bash
# Another program at our tables, seen in the window: with "US" blocked through the test's own
# engine service in persistent mode, its table open to other programs (as on kernels that cannot
# keep a table after its owner, where a flush of the ruleset reaches it), a program that takes
# our table's name for a table only it may change (the repair is refused), and one that flushes
# the ruleset over and over, each make the window's status line say why nothing is filtered (the
# line drawn in its warning colour, the engine's log naming the cause), and the line goes once
# the tables are back and blocking again.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_engine_options=(--open-persistent-table)
hm_use_real_engine
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"
hm_write_config "$app" 'config["persistent_rules"] = True'
printf '%s' '{"countries": ["US"], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0}' >"$app/blocklist.json"
hm_tcp_server 11.22.33.44 8080

hm_start "$exe"
hm_wait_for 30 hm_has_window || fail "no window"
win="$(hm_window_of_app)"
hm_wait_drawn "$win"
hm_wait_for 60 hm_applies_at_least "$app" 1 || fail "no apply: $(cat "$app/wfp-diag.log" 2>/dev/null)"
refused() { ! hm_connects 11.22.33.44; }
hm_wait_for 30 refused || fail "a connection to a US address was made"

read -r win_x win_y win_w win_h < <(xwininfo -id "$win" |
  awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
# The pixels of the status line's warning colour (242 181 68, as drawn over the dark bar, where
# text edges blend into it) in the bottom strip of the window, right of the map's legend (which
# has that colour too), after the pointer moved (the window draws a new frame for it).
side=0
warning_pixels() {
  side=$((1 - side))
  hm_x_window move "$win" $((200 + side)) 8 >/dev/null || return 1
  hm_x_window capture $((win_x + 200)) $((win_y + win_h - 90)) $((win_x + win_w)) $((win_y + win_h)) "$work/status.xwd" ||
    return 1
  python3 - "$hm_lib" "$work/status.xwd" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from screen import Shot
shot = Shot(sys.argv[2])
def warm(c):
    r, g, b = c
    return r >= 120 and r - b >= 70 and 0.6 * r <= g <= 0.85 * r
print(sum(warm(shot.rgb(x, y))
          for y in range(shot.origin_y, shot.origin_y + shot.height)
          for x in range(shot.origin_x, shot.origin_x + shot.width)))
PY
}
warning_shown() { [ "$(warning_pixels)" -gt 100 ]; }
no_warning() { [ "$(warning_pixels)" -eq 0 ]; }
hm_wait_for 60 no_warning || fail "a warning line while filtering: $(warning_pixels) pixels"

# Each case: how another program gets at the tables (a command that runs until $work/stop),
# the engine's log line that names the cause (lines past the log's limit a minute come the
# minute after), and whether the US address stays open meanwhile (a loop of flushes leaves the
# tables whole for moments).
stop_case() {
  touch "$work/stop"
  wait "$foreign" 2>/dev/null || true
  rm -f "$work/stop"
}
for case in refused-repair flush-loop; do
  lines_before="$(wc -l <"$work/engine.log")"
  case "$case" in
    refused-repair)
      # A table of the same name that belongs to the socket of the nft that made it: the engine
      # may not change it, and it goes when that nft ends.
      python3 - "$work/stop" <<'PY' &
import os, subprocess, sys, time
nft = subprocess.Popen(["nft", "-i"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
nft.stdin.write(b"flush ruleset; add table inet harrowmark { flags owner ; }\n")
nft.stdin.flush()
while not os.path.exists(sys.argv[1]):
    time.sleep(0.1)
nft.stdin.close()
nft.wait()
PY
      foreign=$!
      cause='not put back; trying again'
      open_meanwhile=true
      ;;
    flush-loop)
      bash -c 'while [ ! -e "$1" ]; do nft flush ruleset; sleep 0.01; done' _ "$work/stop" &
      foreign=$!
      cause='put back as the filter record says'
      open_meanwhile=false
      ;;
  esac
  hm_pids+=("$foreign")
  hm_wait_for 60 warning_shown || { stop_case; fail "$case: no warning line in the window"; }
  engine_says() { tail -n +"$((lines_before + 1))" "$work/engine.log" | grep -q "$1"; }
  hm_wait_for 90 engine_says "$cause" || { stop_case; fail "$case: the engine's log does not say '$cause'"; }
  if $open_meanwhile && ! hm_connects 11.22.33.44; then
    stop_case
    fail "$case: the window warns, but the US address is still refused"
  fi
  stop_case
  hm_wait_for 60 refused || fail "$case: the tables did not come back"
  hm_wait_for 60 no_warning || fail "$case: the warning line stayed after the tables came back"
done
echo "foreign table change OK"
