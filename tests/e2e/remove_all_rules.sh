#!/usr/bin/env bash
# "--remove-all-rules" goes to the real engine, here the test's own engine service: it reports
# the count on the standard error stream, exits 0 and starts nothing else (no state file is
# created in the data folder). Without the service it removes nothing and says why, naming the
# service and its socket, with exit code 1.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_use_real_engine
exe="$(hm_install)"
app="$(dirname "$exe")"

"$exe" --remove-all-rules 2>"$work/remove.txt" || fail "exit code $?"
[ "$(cat "$work/remove.txt")" = "removed 0 persistent WFP filters" ] || fail "unexpected report: $(cat "$work/remove.txt")"
[ ! -e "$app/config.json" ] || fail "config.json was created"
[ ! -e "$app/blocklist.json" ] || fail "blocklist.json was created"

hm_stop_engine
code=0
"$exe" --remove-all-rules 2>"$work/remove.txt" || code=$?
[ "$code" -eq 1 ] || fail "exit code $code without the service"
# The socket its socket unit made stays; nothing answers on it.
expected="removed 0 persistent WFP filters (err: the engine service is not running (nothing answers at $HARROWMARK_ENGINE_SOCKET))"
[ "$(cat "$work/remove.txt")" = "$expected" ] || fail "unexpected report without the service: $(cat "$work/remove.txt")"
rm "$HARROWMARK_ENGINE_SOCKET"
code=0
"$exe" --remove-all-rules 2>"$work/remove.txt" || code=$?
[ "$code" -eq 1 ] || fail "exit code $code without the socket"
expected="removed 0 persistent WFP filters (err: the engine service is not running (no socket at $HARROWMARK_ENGINE_SOCKET))"
[ "$(cat "$work/remove.txt")" = "$expected" ] || fail "unexpected report without the socket: $(cat "$work/remove.txt")"
