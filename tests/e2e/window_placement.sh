#!/usr/bin/env bash
# The window opens at 1440 x 900 in the middle of the screen when nothing is saved, and where
# it was left when a placement is saved, also when its OpenGL context cannot come from EGL; a
# window moved and at once hidden from the notification-area icon is saved where it was hidden,
# and "Exit" from the icon's menu keeps that. On a screen smaller than 1440 x 900 (1280 x 800, no
# window manager) the window fits the screen, also when it was saved larger than the screen.
set -euo pipefail
source "$(dirname "$0")/lib/session_bus.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"

geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+" x "+" y}'; }

hm_start "$exe"
hm_wait_for 120 hm_has_window || fail "no window"
win="$(hm_window_of_app)"
[ "$(geometry "$win")" = "1440x900+240+90" ] || fail "first window at $(geometry "$win")"

xdotool windowmove "$win" 100 120
xdotool windowsize "$win" 1000 700
hm_wait_for 120 grep -q '"x": 100' "$app/config.json" || fail "placement not saved: $(cat "$app/config.json")"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true

hm_start "$exe"
hm_wait_for 120 hm_has_window || fail "no window at the second start"
[ "$(geometry "$(hm_window_of_app)")" = "1000x700+100+120" ] || fail "reopened at $(geometry "$(hm_window_of_app)")"
hm_wait_drawn "$(hm_window_of_app)"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true

# Where EGL has no driver to offer, the window is made through the native interface.
__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json hm_start "$exe"
hm_wait_for 120 hm_has_window || fail "no window without EGL"
hm_wait_drawn "$(hm_window_of_app)"
[ "$(geometry "$(hm_window_of_app)")" = "1000x700+100+120" ] || fail "without EGL at $(geometry "$(hm_window_of_app)")"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true

# Moved, then hidden from the icon's menu before the move can settle, then "Exit".
hm_start_desktop
rm -f "$app/startup.log"
hm_start "$exe"
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
grep -q ' tray=true ' "$app/startup.log" || fail "no tray: $(cat "$app/startup.log")"
hm_wait_for 120 hm_has_window || fail "no window with the icon"
win="$(hm_window_of_app)"
hm_wait_drawn "$win"
xdotool windowmove --sync "$win" 300 200
hm_desktop click 101 >/dev/null
hm_wait_for 120 eval '! hm_has_window' || fail "the window was not hidden"
hm_desktop click 199 >/dev/null
hm_wait_app
[ "$hm_app_code" -eq 0 ] || fail "Exit ended the program with code $hm_app_code"
python3 -c 'import json, sys; w = json.load(open(sys.argv[1]))["window"]; sys.exit(0 if (w["x"], w["y"]) == (300, 200) else 1)' \
  "$app/config.json" || fail "placement after hiding and Exit: $(cat "$app/config.json")"
# A small screen: nothing of the window, title included, lies off it.
hm_start_xvfb 1280x800
fits() {
  local w h x y
  IFS='x+' read -r w h x y <<<"$(geometry "$1")"
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 1280 ] && [ $((y + h)) -le 800 ]
}
small="$(dirname "$(hm_install "$work/small")")"
for saved in none larger; do
  [ "$saved" = larger ] &&
    hm_write_config "$small" 'config["window"] = {"x": -80, "y": -50, "w": 1440, "h": 900, "maximized": False}'
  hm_start "$small/harrowmark"
  hm_wait_for 120 hm_has_window || fail "no window on the small screen ($saved saved)"
  win="$(hm_window_of_app)"
  fits "$win" || fail "on a 1280x800 screen ($saved saved) the window opened at $(geometry "$win")"
  kill "$hm_app_pid"
  wait "$hm_app_pid" 2>/dev/null || true
done
echo "window placement OK"
