#!/usr/bin/env bash
# Starts the program on special files where its data files belong: FIFOs, links to /dev/zero and
# huge sparse files. Each is unreadable: start-up neither waits on it nor fills the memory, and
# none of them is lost (left in place, or moved to its .bad- name by a save).
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"
mkdir "$app/lokar"
files=(config.json blocklist.json baseline.json alerts.json signers.json lokar/dbip-country.bin lokar/dbip-asn.bin)

# Starts the program until it has written its startup line, then ends it. A start that waited on
# a FIFO or read an endless device would write none; the memory limit keeps such a failure from
# taking the machine's memory.
run_once() {
  rm -f "$app/startup.log"
  (ulimit -v 8000000 && exec "$exe" --hidden-test 2>>"$work/stderr") &
  hm_app_pid=$!
  hm_pids+=("$hm_app_pid")
  hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line with $1"
  local peak
  peak="$(awk '/^VmHWM/ {print $2}' "/proc/$hm_app_pid/status")"
  [ "$peak" -lt 2000000 ] || fail "$1: $peak kB of memory at start"
  kill "$hm_app_pid"
  wait "$hm_app_pid" 2>/dev/null || true
}

# True when `test $2` holds for the file or for one of its .bad- copies.
kept() {
  local name="$1" check="$2" copy
  test "$check" "$app/$name" && return 0
  for copy in "$app/$name".bad-*; do test "$check" "$copy" && return 0; done
  return 1
}

clear_files() { for f in "${files[@]}"; do rm -f "$app/$f" "$app/$f".bad-*; done; }

for f in "${files[@]}"; do mkfifo "$app/$f"; done
run_once "FIFOs"
for f in "${files[@]}"; do kept "$f" -p || fail "FIFO $f was lost"; done
clear_files

for f in "${files[@]}"; do ln -s /dev/zero "$app/$f"; done
run_once "links to /dev/zero"
for f in "${files[@]}"; do kept "$f" -L || fail "link $f was lost"; done
clear_files

for f in "${files[@]}"; do truncate -s 8G "$app/$f"; done
run_once "huge files"
for f in "${files[@]}"; do
  [ -f "$app/$f" ] && [ "$(stat -c %s "$app/$f")" = 8589934592 ] || fail "huge $f was changed"
done

echo "startup on special files OK"
