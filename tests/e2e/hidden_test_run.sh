#!/usr/bin/env bash
# "--hidden-test" in an empty data folder: every file of a start, the GUI state saved every
# 3 s, two applies (the first rule set, then the derived application lists), and never a
# viewable window.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"

hm_start "$exe" --hidden-test --selftest-connections=25
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
# No viewable window while it runs on for three GUI state saves.
no_window() { [ -z "$(hm_viewable_windows_of "$hm_app_pid")" ] || fail "a window of the program is viewable"; }
three_saves_without_window() { no_window && [ "$(hm_saves_of "$app")" -ge 3 ]; }
hm_wait_for 60 three_saves_without_window || fail "$(hm_saves_of "$app") GUI state saves"
kill -0 "$hm_app_pid" || fail "the program ended early"

for f in config.json blocklist.json logs startup.log hide-diag.log wfp-diag.log; do
  [ -e "$app/$f" ] || fail "$f missing"
done
grep -Eq '^\S+Z harrowmark v1\.0\.0 start tray=false leftover_persistent=0 selftest=25 minimized=true$' \
  "$app/startup.log" || fail "startup line: $(cat "$app/startup.log")"
# Saves 3 s apart (a second either way for a loaded machine).
seconds_of() { date -u -d "$1" +%s; }
mapfile -t saves < <(cut -d' ' -f1 "$app/hide-diag.log")
[ "${#saves[@]}" -ge 2 ] || fail "${#saves[@]} GUI state saves"
for ((i = 1; i < ${#saves[@]}; i++)); do
  gap=$(($(seconds_of "${saves[i]}") - $(seconds_of "${saves[i - 1]}")))
  [ "$gap" -ge 2 ] && [ "$gap" -le 4 ] || fail "GUI state saves $gap s apart"
done
grep -qx '\[wfp\] worker start, mode=Dynamic' "$app/wfp-diag.log" || fail "no worker start line"
hm_wait_for 120 hm_applies_at_least "$app" 2 || fail "no two applies: $(cat "$app/wfp-diag.log")"
[ "$(grep -c '^\[wfp\] apply ok' "$app/wfp-diag.log")" -eq 2 ] || fail "not two applies: $(cat "$app/wfp-diag.log")"
echo "hidden test run OK"
