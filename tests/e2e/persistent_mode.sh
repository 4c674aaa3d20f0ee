#!/usr/bin/env bash
# Persistent mode, turned on and confirmed in Settings, takes effect at the next start: that
# run's filters stay in the engine service's record after it ends. The start after that, back
# in dynamic mode, finds them, says so in startup.log and offers to remove them; after "Remove
# them" the current rules are applied again, and the next start finds none. The service is the
# test's own, in private namespaces.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
source "$(dirname "$0")/lib/window_clicks.bash"
hm_use_real_engine
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"
store="$hm_engine_state/nft-record"
diag="$app/wfp-diag.log"
printf '%s' '{"countries": ["LU"], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0}' >"$app/blocklist.json"

# Filter lines the store ever got (its journal keeps a deleted filter's line until the store is
# written anew): none means no persistent filter was ever stored.
stored_filters() { if [ -f "$store" ]; then grep -c '^filter' "$store" || true; else echo 0; fi; }
# "apply ok" lines since the last start of the worker.
applies_of_this_run() { awk '/\[wfp\] worker start/ {n = 0} /\[wfp\] apply ok/ {n++} END {print n + 0}' "$diag"; }
applied_at_least() { [ "$(applies_of_this_run)" -ge "$1" ]; }
stop() {
  kill "$hm_app_pid"
  wait "$hm_app_pid" 2>/dev/null || true
}

# First run, dynamic: turn persistent mode on.
hm_start "$exe"
hm_wait_for 120 hm_has_window || fail "no window"
hm_wait_drawn "$(hm_window_of_app)"
win="$(hm_window_of_app)"
hm_click "$win" $HM_CLICK_SETTINGS_BUTTON
hm_click "$win" $HM_CLICK_PERSISTENT_RADIO
hm_click "$win" $HM_CLICK_ENABLE_PERSISTENT
hm_wait_for 120 grep -q '"persistent_rules": true' "$app/config.json" || fail "config.json: $(cat "$app/config.json")"
stop
[ "$(stored_filters)" -eq 0 ] || fail "a dynamic run left filters in the store"

# Second run, persistent: its filters outlive it.
hm_start "$exe"
hm_wait_for 120 grep -q 'worker start, mode=Persistent' "$diag" || fail "the worker did not start persistent"
hm_wait_for 120 applied_at_least 2 || fail "no apply: $(cat "$diag")"
stop
filters="$(stored_filters)"
[ "$filters" -gt 0 ] || fail "no filter stayed in the store"

# Third run, dynamic again: the leftovers are counted before the first apply (which replaces
# every filter of the program) and offered for removal in the window.
sed -i 's/"persistent_rules": true/"persistent_rules": false/' "$app/config.json"
hm_start "$exe"
hm_wait_for 120 hm_has_window || fail "no window at the third start"
hm_wait_drawn "$(hm_window_of_app)"
hm_wait_for 120 grep -q "leftover_persistent=$filters " "$app/startup.log" || fail "startup.log: $(cat "$app/startup.log")"
hm_wait_for 120 applied_at_least 2 || fail "no apply at the third start: $(cat "$diag")"
hm_click "$(hm_window_of_app)" $HM_CLICK_REMOVE_LEFTOVER
hm_wait_for 120 applied_at_least 3 || fail "no apply after the removal: $(cat "$diag")"
kill -0 "$hm_app_pid" || fail "the program ended"
stop

# The store holds none now: the next start counts no leftovers.
hm_start "$exe"
fourth_start() { [ "$(grep -c 'harrowmark v1.0.0 start' "$app/startup.log")" -ge 4 ]; }
hm_wait_for 120 fourth_start || fail "no fourth start: $(cat "$app/startup.log")"
tail -n 1 "$app/startup.log" | grep -q 'leftover_persistent=0 ' || fail "startup.log: $(cat "$app/startup.log")"
echo "persistent mode OK"
