#!/usr/bin/env bash
# tools/install-engine-service and tools/remove-engine-service, where systemd does not run (as
# here), in private mount and network namespaces whose /etc, /usr/local, /run, /var/lib and
# /var/log are copies or empty: the group is made and the user joins it, the program is
# installed where only root may change it, the service runs in the background and a second
# install replaces it, ending only the service's own process (never another one a stale pid file
# names); the removal leaves none of it. A stand-in plays the service, so nothing attaches to
# this machine's cgroups (its BPF file system is an empty one of the test's own).
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: installing a service needs root"; exit 77; }
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || { echo "SKIP: no private mount namespace"; exit 77; }
[ ! -d /run/systemd/system ] || { echo "SKIP: systemd runs here: the unit would be this machine's"; exit 77; }

# The scripts as the repository has them (copied first: the checkout may be under a folder
# hidden below), with a stand-in service that listens on its socket.
mkdir -p "$work/repo/tools" "$work/repo/build/src"
cp -r "$repo/tools/install-engine-service" "$repo/tools/remove-engine-service" "$repo/tools/engine-service" \
  "$work/repo/tools/"
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
for folder in /usr/local /run /var/lib /var/log /sys/fs/bpf; do mount -t tmpfs tmpfs "$folder"; done
cat >"$work/repo/build/src/harrowmark-engine" <<'SH'
#!/bin/sh
exec python3 -c '
import signal, socket
s = socket.socket(socket.AF_UNIX)
s.bind("/run/harrowmark/engine.sock")
s.listen()
signal.pause()'
SH
chmod 0755 "$work/repo/build/src/harrowmark-engine"
service_pid() { cut -d ' ' -f 1 /run/harrowmark/engine.pid 2>/dev/null; }
running() { [ -n "$(service_pid)" ] && kill -0 "$(service_pid)" 2>/dev/null; }

# A pid file of an earlier install naming a process that is not the service (its pid reused):
# neither as this install writes it (pid and start time) nor as older ones did (the pid alone)
# is that process ended.
sleep 600 &
other=$!
hm_pids+=("$other")
for pidfile in "$other 1" "$other"; do
  mkdir -p /run/harrowmark
  echo "$pidfile" >/run/harrowmark/engine.pid
  "$work/repo/tools/install-engine-service" >"$work/install.txt" 2>&1 || fail "install over '$pidfile': $(cat "$work/install.txt")"
  kill -0 "$other" 2>/dev/null || fail "the install ended another process (pid file '$pidfile')"
  hm_pids+=("$(service_pid)")
  "$work/repo/tools/remove-engine-service" >"$work/remove.txt" 2>&1 || fail "remove: $(cat "$work/remove.txt")"
done

"$work/repo/tools/install-engine-service" nobody >"$work/install.txt" 2>&1 || fail "install: $(cat "$work/install.txt")"
getent group harrowmark >/dev/null || fail "no group harrowmark"
id -nG nobody | tr ' ' '\n' | grep -qx harrowmark || fail "nobody did not join the group: $(id -nG nobody)"
[ "$(stat -c '%a %U %G' /usr/local/libexec/harrowmark-engine)" = "755 root root" ] ||
  fail "the program: $(stat -c '%a %U %G' /usr/local/libexec/harrowmark-engine)"
running || fail "no service in the background"
[ -S /run/harrowmark/engine.sock ] || fail "no socket"
hm_pids+=("$(service_pid)")
first="$(service_pid)"

"$work/repo/tools/install-engine-service" nobody >"$work/install.txt" 2>&1 || fail "install again: $(cat "$work/install.txt")"
running || fail "no service after the second install"
[ "$(service_pid)" != "$first" ] || fail "the second install kept the old service"
! kill -0 "$first" 2>/dev/null || fail "the old service still runs"
hm_pids+=("$(service_pid)")
second="$(service_pid)"

"$work/repo/tools/remove-engine-service" >"$work/remove.txt" 2>&1 || fail "remove: $(cat "$work/remove.txt")"
! kill -0 "$second" 2>/dev/null || fail "the service still runs after the removal"
! getent group harrowmark >/dev/null || fail "the group stayed"
for left in /usr/local/libexec/harrowmark-engine /run/harrowmark /var/lib/harrowmark /var/log/harrowmark-engine.log; do
  [ ! -e "$left" ] || fail "$left stayed"
done
echo "engine service set-up OK"
