#!/usr/bin/env bash
# "--remove-all-rules" reports the count on the standard error stream, exits 0 and starts
# nothing else: no state file is created in the data folder.
set -euo pipefail
exe="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/harrowmark"
export XDG_STATE_HOME="$work/state"

fail() { echo "FAIL: $*" >&2; exit 1; }

"$work/harrowmark" --remove-all-rules 2>"$work/stderr" || fail "exit code $?"
[ "$(cat "$work/stderr")" = "removed 0 persistent WFP filters" ] || fail "unexpected report: $(cat "$work/stderr")"
[ ! -e "$work/config.json" ] || fail "config.json was created"
[ ! -e "$work/blocklist.json" ] || fail "blocklist.json was created"
