#!/usr/bin/env bash
# Starts the program on special files where its data files belong: FIFOs, links to /dev/zero and
# a huge sparse file. Each is unreadable: start-up neither waits nor fills the memory, and leaves
# them as they are.
set -euo pipefail
exe="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/harrowmark"
mkdir "$work/lokar"

fail() { echo "FAIL: $*" >&2; exit 1; }

run() {
  # A start that waited on a FIFO or read an endless device would run into the time limit.
  local status=0
  (ulimit -v 4000000; timeout 60 "$work/harrowmark") || status=$?
  [ "$status" -eq 0 ] || fail "program exited with $status ($1)"
}

mkfifo "$work/config.json" "$work/blocklist.json" "$work/lokar/dbip-country.bin" "$work/lokar/dbip-asn.bin"
run "FIFOs"
for f in config.json blocklist.json lokar/dbip-country.bin lokar/dbip-asn.bin; do
  [ -p "$work/$f" ] || fail "$f was replaced"
done
rm "$work/config.json" "$work/blocklist.json" "$work/lokar/dbip-country.bin" "$work/lokar/dbip-asn.bin"

for f in config.json blocklist.json lokar/dbip-country.bin lokar/dbip-asn.bin; do ln -s /dev/zero "$work/$f"; done
run "links to /dev/zero"
for f in config.json blocklist.json lokar/dbip-country.bin lokar/dbip-asn.bin; do
  [ "$(readlink "$work/$f")" = /dev/zero ] || fail "$f was replaced"
done
rm "$work/config.json" "$work/blocklist.json" "$work/lokar/dbip-country.bin" "$work/lokar/dbip-asn.bin"

truncate -s 8G "$work/config.json" "$work/blocklist.json" "$work/lokar/dbip-country.bin"
run "huge files"
[ "$(stat -c %s "$work/config.json")" = 8589934592 ] || fail "config.json was changed"
[ "$(stat -c %s "$work/blocklist.json")" = 8589934592 ] || fail "blocklist.json was changed"

echo "startup on special files OK"
