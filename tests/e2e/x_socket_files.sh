#!/usr/bin/env bash
# An X server started in a script's private namespaces takes its display number by the abstract
# sockets of its own network namespace, where every number is free: its socket file stays in a
# folder of the namespace's own, so that it never replaces the file of this machine's server
# with that number (a program alone in a network namespace reaches its display only through the
# file). A program in a further network namespace still reaches the script's server.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
# The folder as the caller (outside the namespaces) sees it.
machine="/proc/$PPID/root/tmp/.X11-unix"
[ "$(readlink "/proc/$PPID/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] && [ -d "$machine" ] ||
  { echo "SKIP: the machine's socket folder is not in sight"; exit 77; }

hm_start_xvfb 640x480
file="/tmp/.X11-unix/X${DISPLAY#:}"
[ -S "$file" ] || fail "no socket file $file"
[ "$(stat -c %d:%i "$file")" != "$(stat -c %d:%i "$machine/X${DISPLAY#:}" 2>/dev/null)" ] ||
  fail "the server's socket file is the machine's $machine/X${DISPLAY#:}"
unshare -n xdpyinfo >"$work/xdpyinfo" 2>&1 || fail "a program in another network namespace: $(cat "$work/xdpyinfo")"
grep -q "dimensions: *640x480" "$work/xdpyinfo" || fail "another server answered: $(grep dimensions "$work/xdpyinfo")"
echo "X socket files OK"
