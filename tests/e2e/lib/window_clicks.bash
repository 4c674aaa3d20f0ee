# Points of the main window that the scripts click, as "x y" from the top-left corner of a
# window of 1440 x 900 (the size it opens with when no place is saved), with every floating
# window where it first appears, as this system's build draws them, whether the engine filters
# or not.
# tests/frame/click_points_test.cpp checks that each point still lands on its control.
HM_CLICK_SETTINGS_BUTTON="1346 45"
HM_CLICK_START_AT_LOGIN="143 146"
HM_CLICK_PERSISTENT_RADIO="251 247"
HM_CLICK_ENABLE_PERSISTENT="149 225"
HM_CLICK_ALLOWLIST_CHECKBOX="267 433"
HM_CLICK_ENABLE_ALLOWLIST="143 246"
HM_CLICK_REMOVE_LEFTOVER="117 179"
HM_CLICK_LOG_TAB="1295 79"
HM_CLICK_EXPORT_CSV="1391 105"
# The allowlist confirmation's buttons sit lower by this much for each system program it lists:
# ENABLE_ALLOWLIST is where none is found on the machine.
HM_ALLOWLIST_PROGRAM_ROW=17

# Clicks a point of window $1 given as two more arguments (and a button, 1 unless given);
# returns once the program has drawn the frames that handle the click, so what it opens can
# be clicked next.
hm_click() { hm_x_window click "$@" || fail "window $1 drew no frames after a click at $2,$3"; }
