#!/usr/bin/env bash
# Runs the program from an empty folder and checks the two files it creates byte for byte,
# then checks that a damaged config.json or blocklist.json is left as it is.
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
fixtures="$(cd "$(dirname "$0")/../fixtures" && pwd)"
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"

# Starts the program until it has written its startup line, then ends it.
run_once() {
  rm -f "$app/startup.log"
  cd /
  hm_start "$exe" --hidden-test
  cd - >/dev/null
  hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
  kill "$hm_app_pid"
  wait "$hm_app_pid" 2>/dev/null || true
}

# Run from another current folder: the data folder is the executable's, not the working one.
run_once
cmp "$app/config.json" "$fixtures/default-config.json" || fail "config.json differs"
cmp "$app/blocklist.json" "$fixtures/default-blocklist.json" || fail "blocklist.json differs"

# A damaged file is never lost: it stays as it is, or, once a change of the running program
# replaces it (the window's place is a setting), its bytes are kept in a copy beside it.
kept_whole() {
  local name="$1" bytes="$2" copy
  [ "$(cat "$app/$name")" = "$bytes" ] && return 0
  for copy in "$app/$name".bad-*; do [ "$(cat "$copy")" = "$bytes" ] && return 0; done
  return 1
}
damaged_config='{"home_country": "DE", "poll_interval_ms": '
printf '%s' "$damaged_config" >"$app/config.json"
run_once
kept_whole config.json "$damaged_config" || fail "damaged config.json was lost"

printf 'x' >"$app/blocklist.json"
run_once
kept_whole blocklist.json x || fail "damaged blocklist.json was lost"

echo "startup files OK"
