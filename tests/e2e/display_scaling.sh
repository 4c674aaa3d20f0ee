#!/usr/bin/env bash
# On a desktop of two pixels per point (Xft.dpi 192), the window opens at its default size in
# points, 1440 x 900, that is 2880 x 1800 pixels centred on the screen, and its text is twice
# as tall as at one pixel per point.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
screen_py="$(dirname "$0")/lib/screen.py"
hm_start_xvfb 3840x2160

geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+" x "+" y}'; }

# Starts a fresh copy in folder $1 and prints the height in pixels of the title's letters at the
# top-left of its window, measured inside the top bar at $2 pixels per point; the window's
# geometry is left in $opened.
title_height() {
  local exe scale="$2" win x y top bottom
  exe="$(hm_install "$1")"
  hm_start "$exe"
  hm_wait_for 120 hm_has_window || fail "no window"
  win="$(hm_window_of_app)"
  hm_wait_drawn "$win"
  opened="$(geometry "$win")"
  read -r x y < <(xwininfo -id "$win" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}')
  xwd -root -silent >"$work/shot.xwd"
  # Inside the bar's outline, left of the rule counts.
  read -r top bottom < <(python3 "$screen_py" "$work/shot.xwd" ink-rows \
    "$((x + 2 * scale))" "$((x + 100 * scale))" "$((y + 2 * scale))" "$((y + 32 * scale))")
  [ "$top" -ge 0 ] || fail "no title drawn at the top left"
  kill "$hm_app_pid"
  wait "$hm_app_pid" 2>/dev/null || true
  height=$((bottom - top + 1))
}

title_height "$work/plain" 1
plain_height="$height"
[ "$opened" = "1440x900+1200+630" ] || fail "at one pixel per point the window opened at $opened"

echo "Xft.dpi: 192" | xrdb -merge
title_height "$work/scaled" 2
[ "$opened" = "2880x1800+480+180" ] || fail "at two pixels per point the window opened at $opened"
# Twice as tall, give or take the rounding of each edge.
[ "$height" -ge $((2 * plain_height - 2)) ] && [ "$height" -le $((2 * plain_height + 2)) ] ||
  fail "the title is $height pixels tall at two pixels per point and $plain_height at one"
echo "display scaling OK ($plain_height → $height pixels)"
