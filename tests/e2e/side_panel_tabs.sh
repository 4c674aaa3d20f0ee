#!/usr/bin/env bash
# The side panel on the real window, in a private network namespace where 11.22.33.44 is a
# local address: a real connection to it shows in the Connections tab; "Block country US" from
# its row's menu writes blocklist.json and reaches the WFP worker, and the toast's undo takes it
# back; the Log tab's "Export CSV" writes its file. Controls are found in captures of the part
# of the screen that holds them.
set -euo pipefail

source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
source "$(dirname "$0")/lib/window_clicks.bash"
screen_py="$(dirname "$0")/lib/screen.py"

hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"

# Both ends of one connection to the "global" address, held open.
python3 -c '
import socket, time
listener = socket.socket()
listener.bind(("11.22.33.44", 0))
listener.listen(1)
client = socket.create_connection(listener.getsockname())
server, _ = listener.accept()
time.sleep(600)' &
hm_pids+=($!)

hm_start "$exe"
hm_wait_for 120 hm_has_window || fail "no window"
hm_wait_drawn "$(hm_window_of_app)"
win="$(hm_window_of_app)"
read -r win_x win_y win_w win_h < <(xwininfo -id "$win" |
  awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
panel_x0=$((win_x + win_w - 400))   # inside the side panel at its default width of 420
panel_x1=$((win_x + win_w - 60))    # short of the resize grip
shot="$work/shot.xwd"
# Captures the region X0 X1 Y0 Y1 of the screen, which screen() then reads.
capture() { hm_x_window capture "$1" "$3" "$2" "$4" "$shot"; }
screen() { python3 "$screen_py" "$shot" "$@"; }
# Presses at a point of the screen and returns at once: each step then waits for the answer.
press_at() { hm_x_window press "$win" $(($1 - win_x)) $(($2 - win_y)) "${3:-1}"; }
centre() { echo $((($1 + $3) / 2)) $((($2 + $4) / 2)); }
# True when the region X0 X1 Y0 Y1 shows exactly $1 buttons, listed in $buttons top to bottom.
shows_buttons() {
  local count="$1"
  shift
  capture "$@"
  mapfile -t buttons < <(screen buttons "$@")
  [ "${#buttons[@]}" -eq "$count" ]
}
# Waits up to $1 seconds for the region (the last four arguments) to show $2 buttons, then
# presses the one numbered $3, counted from 0.
press_button() {
  local seconds="$1" count="$2" index="$3"
  shift 3
  hm_wait_for "$seconds" shows_buttons "$count" "$@" || return 1
  read -r x y < <(centre ${buttons[$index]})
  press_at "$x" "$y"
}

# The Connections tab: the side panel ends in a separator line; the table's sideways scroll bar
# lies above that, and its lowest row ends right above the blank part of the table.
connection_rows() {
  capture "$panel_x0" "$panel_x1" "$win_y" "$((win_y + win_h))"
  panel_bottom="$(screen lines "$panel_x0" "$panel_x1" "$((win_y + win_h / 2))" "$((win_y + win_h))" 38 49 60 | head -n1)"
  [ -n "$panel_bottom" ] || return 1
  scroll_bar_bottom="$(screen content-above "$panel_x0" "$panel_x1" "$panel_bottom" 21 27 34)"
  table_blank="$(screen blank-above "$panel_x0" "$panel_x1" "$scroll_bar_bottom" 21 27 34)"
  row_bottom="$(screen content-above "$panel_x0" "$panel_x1" "$table_blank" 21 27 34)"
  # Not yet a row while the first thing above the blank is the header's separator.
  [ -z "$(screen lines "$panel_x0" "$panel_x1" "$row_bottom" "$((row_bottom + 1))" 38 49 60)" ]
}
hm_wait_for 120 connection_rows || fail "no connection row in the Connections tab"

# Its menu: "Watch this app (…)", then the country's block, which also takes the block back.
toggle_us_from_menu() {
  press_at "$panel_x0" "$((row_bottom - 6))" 3
  press_button 30 2 1 "$panel_x0" "$((panel_x0 + 400))" "$((row_bottom - 6))" "$((row_bottom + 120))" ||
    fail "the row menu did not show its two items"
}
us_unblocked() { ! grep -q '"US"' "$app/blocklist.json"; }

# The toast's undo button, in the bar above the status bar, within its 6 seconds: only the
# bar's strip is captured and read. A loaded machine can take longer than that between the
# block and the press: then the block stays, the menu takes it back and the whole step runs
# again; an undo that never works fails every round.
undone=0
for round in 1 2 3 4 5; do
  toggle_us_from_menu
  hm_wait_for 120 grep -q '"US"' "$app/blocklist.json" || fail "US not blocked: $(cat "$app/blocklist.json")"
  if press_button 6 1 0 "$win_x" "$((win_x + win_w - 420))" "$((panel_bottom - 60))" "$panel_bottom" &&
    hm_wait_for 30 us_unblocked; then
    undone=1
    break
  fi
  echo "round $round: the undo button was not pressed within the toast's time; unblocking from the menu"
  toggle_us_from_menu
  hm_wait_for 120 us_unblocked || fail "the menu did not unblock US"
done
[ "$undone" = 1 ] || fail "undo left US blocked"

grep -q 'apply start, rules=[0-9]*, blocklist countries=1,' "$app/wfp-diag.log" || fail "no apply with the country"
hm_wait_for 120 bash -c "tail -n 2 '$app/wfp-diag.log' | grep -q 'blocklist countries=0,'" ||
  fail "no apply after the undo: $(tail -n 4 "$app/wfp-diag.log")"

# The Log tab and its "Export CSV", at their places in a window of the size it opened with.
hm_click "$win" $HM_CLICK_LOG_TAB
hm_click "$win" $HM_CLICK_EXPORT_CSV
has_export() { compgen -G "$app/logs/export-*.csv" >/dev/null; }
hm_wait_for 120 has_export || fail "no CSV export written"
header="timestamp,kind,duration_ms,filter_id,pid,process,exe,proto,local,remote_ip,remote_port,country,asn,org,tcp_state"
export_file="$(compgen -G "$app/logs/export-*.csv" | head -n1)"
[ "$(head -n1 "$export_file")" = "$header" ] || fail "export header: $(head -n1 "$export_file")"
grep -q ',11\.22\.33\.44,[0-9]*,US,749,' "$export_file" || fail "the connection is not in the export"
echo "side panel tabs OK"
