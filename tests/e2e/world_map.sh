#!/usr/bin/env bash
# The world map on a real window: a click on Brazil opens its card, "Block country" adds BR to
# blocklist.json and applies it, and the toast's undo button takes the block back within its
# 6 seconds; blocked again, the map fills Brazil with the blocked colour. A right click opens
# the country's menu, whose first item unblocks and then blocks it.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
source "$(dirname "$0")/lib/window_clicks.bash"
screen_tool="$(cd "$(dirname "$0")/../.." && pwd)/tools/screen_image.py"
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"

# With nothing saved the window's inner area starts at (240, 90) and is 1440 x 900; the
# central panel is what the 420-point side panel leaves of it.
x0=240 y0=90 x1=1260 y1=990
blocked_fill="91 34 41"
brazil=(-53.0543 -10.8068)  # Brazil's label point (longitude, latitude) in the built-in map

shot() { xwd -root -silent >"$work/$1.xwd"; }
tool() { python3 "$screen_tool" "$@"; }
# Points of the screen: clicks return once the program has drawn what they open; a press
# returns at once, for a step that races a time window and waits for the answer itself.
click_at() { hm_click "$win" $(($1 - x0)) $(($2 - y0)) "${3:-1}"; }
press_at() { hm_x_window press "$win" $(($1 - x0)) $(($2 - y0)); }
# Parks the pointer over the side panel, away from the map, and waits until that is drawn.
park_pointer() { hm_x_window move "$win" 1260 410 || fail "no frames after moving the pointer"; }
centre_of() { echo $((($1 + $3) / 2)) $((($2 + $4) / 2)); }
countries_applied() { grep -c "apply start.*blocklist countries=$1," "$app/wfp-diag.log" || true; }
# New buttons in a band of the screen, compared with an earlier shot; one "x0 y0 x1 y1" a line.
new_buttons() { tool new-buttons "$work/$1.xwd" "$work/$2.xwd" "$3" "$4" "$5" "$6"; }

hm_start "$exe"
hm_wait_for 120 hm_has_window || fail "no window"
win="$(hm_window_of_app)"
hm_wait_drawn "$win"
park_pointer
shot start
read -r mx0 my0 mx1 my1 < <(tool map-rect "$work/start.xwd" $x0 $y0 $x1 $y1)
read -r bx by < <(tool project "$work/start.xwd" $x0 $y0 $x1 $y1 "${brazil[@]}")
[ "$(tool pixel "$work/start.xwd" "$bx" "$by")" != "$blocked_fill" ] || fail "Brazil blocked at start"

# The card of the selected country: "Block country", then "x" at its right end.
click_at "$bx" "$by"
shot card
mapfile -t card < <(new_buttons card start "$mx0" "$my0" "$mx1" $((my0 + 70)))
[ "${#card[@]}" -eq 2 ] || fail "card buttons: ${card[*]:-none}"
read -r block_x0 block_y0 block_x1 block_y1 <<<"${card[0]}"
read -r close_x0 close_y0 close_x1 close_y1 <<<"${card[1]}"
[ $((block_x1 - block_x0)) -gt $((close_x1 - close_x0)) ] || fail "card buttons out of order: ${card[*]}"

block_from_card() {
  press_at $(centre_of "$block_x0" "$block_y0" "$block_x1" "$block_y1")
  hm_wait_for 120 grep -q '"BR"' "$app/blocklist.json" || fail "BR not in blocklist.json: $(cat "$app/blocklist.json")"
}

applies_before="$(countries_applied 1)"
# The toast lasts 6 s: its undo button is looked for in a capture of the toast bar's corner
# only, and pressed at once; the apply of the block is checked afterwards (the worker applies
# every rule set it is sent, in order). A loaded machine can take longer than the toast's 6 s
# between the block and the press: then the block stays, the card's button takes it back and
# the whole step runs again; an undo that never works fails every round.
toast_button() {
  hm_x_window capture "$x0" $((my1 - 60)) $((x0 + 600)) "$y1" "$work/toast.xwd"
  mapfile -t toast < <(new_buttons toast card "$x0" $((my1 - 60)) $((x0 + 600)) "$y1")
  [ "${#toast[@]}" -eq 1 ]
}
br_unblocked() { ! grep -q '"BR"' "$app/blocklist.json"; }
undone=0
for round in 1 2 3 4 5; do
  block_from_card
  if hm_wait_for 6 toast_button; then
    press_at $(centre_of ${toast[0]})
    if hm_wait_for 30 br_unblocked; then
      undone=1
      break
    fi
  fi
  echo "round $round: the undo button was not pressed within the toast's time; unblocking from the card"
  press_at $(centre_of "$block_x0" "$block_y0" "$block_x1" "$block_y1")
  hm_wait_for 120 br_unblocked || fail "the card's button did not unblock BR"
done
[ "$undone" = 1 ] || fail "undo left BR in blocklist.json"
applied_more() { [ "$(countries_applied 1)" -gt "$applies_before" ]; }
hm_wait_for 120 applied_more || fail "no apply with the country"

# Blocked again and deselected with the card's "x", Brazil shows the blocked fill at its label
# point.
block_from_card
click_at $(centre_of "$close_x0" "$close_y0" "$close_x1" "$close_y1")
shot blocked
blocked_pixel="$(tool pixel "$work/blocked.xwd" "$bx" "$by")"
[ "$blocked_pixel" = "$blocked_fill" ] || fail "Brazil's label point shows $blocked_pixel, not $blocked_fill"

# The context menu: its first item unblocks Brazil, and then blocks it.
for expected in absent present; do
  click_at "$bx" "$by" 3
  click_at $((bx + 40)) $((by + 16))
  if [ "$expected" = present ]; then
    hm_wait_for 120 grep -q '"BR"' "$app/blocklist.json" || fail "menu did not block Brazil"
  else
    hm_wait_for 120 sh -c "! grep -q '\"BR\"' '$app/blocklist.json'" || fail "menu did not unblock Brazil"
  fi
  park_pointer
done
echo "world map OK"
