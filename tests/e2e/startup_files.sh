#!/usr/bin/env bash
# Runs the program from an empty folder and checks the two files it creates byte for byte,
# then checks that a damaged config.json is left as it is.
set -euo pipefail
exe="$1"
fixtures="$(cd "$(dirname "$0")/../fixtures" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/harrowmark"
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Run from another current folder: the data folder is the executable's, not the working one.
(cd / && "$work/harrowmark") || fail "program exited with $?"

cmp "$work/config.json" "$fixtures/default-config.json" || fail "config.json differs"

expected_blocklist="$work/expected-blocklist.json"
printf '%s' '{
  "countries": [],
  "asns": [],
  "feeds": [],
  "allowed_apps": [],
  "watch_next_id": 0
}' >"$expected_blocklist"
cmp "$work/blocklist.json" "$expected_blocklist" || fail "blocklist.json differs"

# A damaged config.json stays exactly as it was, and nothing is copied aside at start.
printf '{"home_country": "DE", "poll_interval_ms": ' >"$work/config.json"
cp "$work/config.json" "$work/damaged-copy"
"$work/harrowmark" || fail "program exited with $? on a damaged config.json"
cmp "$work/config.json" "$work/damaged-copy" || fail "damaged config.json was changed"
if ls "$work"/config.json.bad-* >/dev/null 2>&1; then fail "damaged config.json copied at start"; fi

# So does a damaged blocklist.json.
printf 'x' >"$work/blocklist.json"
"$work/harrowmark" || fail "program exited with $? on a damaged blocklist.json"
[ "$(cat "$work/blocklist.json")" = "x" ] || fail "damaged blocklist.json was changed"

echo "startup files OK"
