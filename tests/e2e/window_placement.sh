#!/usr/bin/env bash
# The window opens at 1440 x 900 in the middle of the screen when nothing is saved, and where
# it was left when a placement is saved, also when its OpenGL context cannot come from EGL.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"

geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+" x "+" y}'; }

hm_start "$exe"
hm_wait_for 30 hm_has_window || fail "no window"
win="$(hm_window_of_app)"
[ "$(geometry "$win")" = "1440x900+240+90" ] || fail "first window at $(geometry "$win")"

xdotool windowmove "$win" 100 120
xdotool windowsize "$win" 1000 700
hm_wait_for 30 grep -q '"x": 100' "$app/config.json" || fail "placement not saved: $(cat "$app/config.json")"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true

hm_start "$exe"
hm_wait_for 30 hm_has_window || fail "no window at the second start"
[ "$(geometry "$(hm_window_of_app)")" = "1000x700+100+120" ] || fail "reopened at $(geometry "$(hm_window_of_app)")"
hm_wait_drawn "$(hm_window_of_app)"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true

# Where EGL has no driver to offer, the window is made through the native interface.
__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json hm_start "$exe"
hm_wait_for 30 hm_has_window || fail "no window without EGL"
hm_wait_drawn "$(hm_window_of_app)"
[ "$(geometry "$(hm_window_of_app)")" = "1000x700+100+120" ] || fail "without EGL at $(geometry "$(hm_window_of_app)")"
echo "window placement OK"
