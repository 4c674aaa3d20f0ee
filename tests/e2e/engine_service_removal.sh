#!/usr/bin/env bash
# tools/remove-engine-service against the real service as tools/install-engine-service starts it
# where systemd does not run (as here), in private network and mount namespaces whose /etc is a
# copy and /run, /usr/local, /var/lib and /var/log are empty, with a BPF file system of their own
# and a cgroup namespace whose root is a test cgroup (the service's programs attach there). After
# a persistent run of the program with a country and a program blocked, the removal leaves no
# table, pin, attached program, unit, program file or record, and nothing is refused any more:
# once with the service killed, once with it running. What it cannot remove it names, and it
# ends with exit code 1.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
# A test cgroup, and this script again in a cgroup namespace whose root it is (and a mount
# namespace of its own, where the cgroup-v2 file system is mounted again from there); the cgroup
# goes once every process in it has.
if [ -z "${HM_IN_CGROUP_NS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: the engine service runs as root"; exit 77; }
  root="$(awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)"
  [ -n "$root" ] || { echo "SKIP: no cgroup-v2 mount"; exit 77; }
  cgroup="$root/harrowmark-test-$$"
  mkdir "$cgroup" 2>/dev/null || { echo "SKIP: cannot make a test cgroup under $root"; exit 77; }
  code=0
  if echo $$ >"$cgroup/cgroup.procs" 2>/dev/null; then
    HM_IN_CGROUP_NS=1 unshare --cgroup --mount --propagation private bash "$0" "$@" || code=$?
  else
    echo "SKIP: cannot join the test cgroup"
    code=77
  fi
  echo $$ >"$root/cgroup.procs"
  echo 1 >"$cgroup/cgroup.kill" 2>/dev/null || true
  # Ended processes keep it busy until they are reaped.
  for _ in $(seq 600); do rmdir "$cgroup" 2>/dev/null && break; sleep 0.1; done
  [ ! -d "$cgroup" ] || { echo "FAIL: the test cgroup $cgroup stayed: $(cat "$cgroup/cgroup.procs")" >&2; code=1; }
  exit "$code"
fi
source "$(dirname "$0")/lib/common.bash" "$1"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || { echo "SKIP: no private mount namespace"; exit 77; }
[ ! -d /run/systemd/system ] || { echo "SKIP: systemd runs here: the unit would be this machine's"; exit 77; }
command -v bpftool >/dev/null || { echo "SKIP: no bpftool"; exit 77; }
engine_source="$(dirname "$hm_exe_source")/harrowmark-engine"
cgroup_mount="$(awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)"

cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
for folder in /usr/local /run /var/lib /var/log; do mount -t tmpfs tmpfs "$folder"; done
mount -t bpf bpf /sys/fs/bpf 2>/dev/null || { echo "SKIP: cannot mount a BPF file system"; exit 77; }
# The cgroup-v2 file system as this namespace sees it: its root is the test cgroup.
umount -l "$cgroup_mount" && mount -t cgroup2 none "$cgroup_mount" 2>/dev/null ||
  { echo "SKIP: cannot mount cgroup2 here"; exit 77; }
mkdir -p "$work/repo/tools" "$work/repo/build/src"
cp -r "$repo/tools/install-engine-service" "$repo/tools/remove-engine-service" "$repo/tools/engine-service" \
  "$work/repo/tools/"
cp "$hm_exe_source" "$engine_source" "$work/repo/build/src/"
unset HARROWMARK_ENGINE HARROWMARK_ENGINE_SOCKET
service_pid() { cut -d ' ' -f 1 /run/harrowmark/engine.pid 2>/dev/null; }
# Whatever happens, the service started here ends with the test.
trap 'kill -KILL "$(service_pid)" 2>/dev/null || true; hm_cleanup' EXIT

hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"
diag="$app/wfp-diag.log"
blocked="$app/blocked/bash"
mkdir "$app/blocked"
cp "$(readlink -f "$(command -v bash)")" "$blocked"
python3 - "$app/blocklist.json" "$blocked" <<'PY'
import json, sys
json.dump({"countries": ["US"], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0,
           "blocked_apps": [{"exe_path": sys.argv[2], "exceptions_cc": [], "exceptions_asn": [], "kind": "Exe"}]},
          open(sys.argv[1], "w"))
PY
hm_write_config "$app" 'config["persistent_rules"] = True'
ip addr replace 193.0.6.139/32 dev lo
hm_tcp_server 11.22.33.44 8080
hm_tcp_server 193.0.6.139 8080
app_connects() { timeout 20 "$blocked" -c 'exec 3<>/dev/tcp/193.0.6.139/8080' 2>/dev/null; }
tables() { nft list tables 2>/dev/null | grep harrowmark || true; }
marking_programs() { bpftool cgroup show "$cgroup_mount" 2>/dev/null | grep -E 'mark_' || true; }
no_marking_programs() { [ -z "$(marking_programs)" ]; }

# Installs the service, and has a persistent run of the program leave its table, pins and marks.
install_and_block() {
  "$work/repo/tools/install-engine-service" >"$work/install.txt" 2>&1 || fail "install: $(cat "$work/install.txt")"
  local runs
  runs="$(grep -c 'worker start' "$diag" 2>/dev/null)" || true
  hm_start "$exe" --hidden-test
  # An apply of this run: the runs so far and the applies of the last, read at once.
  applied() { awk -v before="${runs:-0}" '/\[wfp\] worker start/ {runs++; n = 0} /\[wfp\] apply ok/ {n++}
    END {exit !(runs > before && n >= 1)}' "$diag" 2>/dev/null; }
  hm_wait_for 120 applied || fail "no persistent apply: $(cat "$diag" 2>/dev/null) $(cat /var/log/harrowmark-engine.log)"
  grep -q 'engine: nftables, through the engine service' "$diag" || fail "not the service: $(cat "$diag")"
  kill "$hm_app_pid"
  wait "$hm_app_pid" 2>/dev/null || true
  hm_connects 11.22.33.44 && fail "a US address connected after the persistent run"
  app_connects && fail "the blocked program connected after the persistent run"
  [ -n "$(tables)" ] && [ -n "$(ls -A /sys/fs/bpf/harrowmark 2>/dev/null)" ] && [ -n "$(marking_programs)" ] ||
    fail "the run left no table, pin or marking program: $(tables) / $(ls -A /sys/fs/bpf) / $(marking_programs)"
}

# Removes everything and checks that nothing of it is left.
remove_and_check() {
  "$work/repo/tools/remove-engine-service" >"$work/remove.txt" 2>&1 || fail "remove ($1): $(cat "$work/remove.txt")"
  [ -z "$(tables)" ] || fail "tables left ($1): $(tables)"
  [ ! -e /sys/fs/bpf/harrowmark ] || fail "pins left ($1): $(ls -A /sys/fs/bpf/harrowmark)"
  hm_wait_for 60 no_marking_programs || fail "programs left on the cgroup ($1): $(marking_programs)"
  for left in /usr/local/libexec/harrowmark-engine /run/harrowmark /var/lib/harrowmark /var/log/harrowmark-engine.log \
    /etc/systemd/system/harrowmark-engine.service /etc/systemd/system/harrowmark-engine.socket; do
    [ ! -e "$left" ] || fail "$left stayed ($1)"
  done
  ! getent group harrowmark >/dev/null || fail "the group stayed ($1)"
  hm_connects 11.22.33.44 || fail "a US address was refused after the removal ($1)"
  app_connects || fail "the blocked program was refused after the removal ($1)"
}

install_and_block
pid="$(service_pid)"
kill -KILL "$pid"
gone() { ! kill -0 "$pid" 2>/dev/null; }
hm_wait_for 60 gone || fail "the killed service did not end"
remove_and_check "service killed"

install_and_block
remove_and_check "service running"

# What it cannot take away is named, and the removal fails.
install_and_block
kill -KILL "$(service_pid)"
mkdir -p /sys/fs/bpf/harrowmark/held
mount -t tmpfs tmpfs /sys/fs/bpf/harrowmark/held
"$work/repo/tools/remove-engine-service" >"$work/remove.txt" 2>&1 && fail "the removal said it was done: $(cat "$work/remove.txt")"
grep -qx '  the BPF pins in /sys/fs/bpf/harrowmark' "$work/remove.txt" || fail "what is left was not named: $(cat "$work/remove.txt")"
umount /sys/fs/bpf/harrowmark/held
echo "engine service removal OK"
