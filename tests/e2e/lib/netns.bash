# Source first, before common.bash: re-runs the calling script in private network and mount
# namespaces (mounts made there are seen by no one else) whose loopback also carries the global
# addresses 11.22.33.44 and 11.22.33.45, so real connections reach "the internet" offline.
# Exits 77 (skipped) where no namespace can be made. Without root, a user namespace of its own
# gives the rights the other namespaces need.
if [ -z "${HM_IN_NETNS:-}" ]; then
  for unshare_args in -nm -rnm; do
    unshare "$unshare_args" true 2>/dev/null && HM_IN_NETNS=1 exec unshare "$unshare_args" bash "$0" "$@"
  done
  echo "SKIP: no private network namespace here"
  exit 77
fi
# X servers started here pick their display numbers by this namespace's abstract sockets, where
# every number is free: their socket files go to a folder of their own, or they would replace
# those of the servers of this machine (and of other scripts) with the same number. Once: a
# script that re-runs itself here keeps the folder.
# The folder itself is the system's (made at boot, or by the first X server): made as they make
# it where none ran yet.
if [ -z "${HM_OWN_X_SOCKETS:-}" ]; then
  [ -d /tmp/.X11-unix ] || install -d -m 1777 /tmp/.X11-unix
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp/.X11-unix
  export HM_OWN_X_SOCKETS=1
fi
# A script that re-runs itself once more (under its own bus) finds the addresses there already.
ip link set lo up
ip addr replace 11.22.33.44/32 dev lo
ip addr replace 11.22.33.45/32 dev lo

# A TCP server on address $1, port $2 that accepts every connection and keeps it open;
# returns once it listens.
hm_tcp_server() {
  local ready="$work/server-$1-$2.ready"
  python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(64)
open(sys.argv[3], "w").close()
held = []
while True:
    held.append(s.accept()[0])
' "$1" "$2" "$ready" &
  hm_pids+=($!)
  hm_wait_for 60 test -e "$ready" || fail "the server on $1:$2 did not start"
}

# 0 when a TCP connection to address $1, port 8080, is made; 1 when it is refused.
hm_connects() { python3 -c '
import socket, sys
s = socket.socket()
s.settimeout(10)
try:
    s.connect((sys.argv[1], 8080))
except ConnectionRefusedError:
    sys.exit(1)
' "$1"; }

# Starts program $1 (a bash, or a copy of one) holding a TCP connection to $2:$3 until
# hm_tcp_close, so the program sees it open however slowly it polls; the client waits with a
# built-in, so the connection stays its own and not a child's.
hm_tcp_open() {
  "$1" -c "exec 3<>/dev/tcp/$2/$3 && read -r -u 3" &
  hm_client_pid=$!
  hm_pids+=("$hm_client_pid")
}
# Closes the connection opened last.
hm_tcp_close() {
  kill "$hm_client_pid"
  wait "$hm_client_pid" 2>/dev/null || true
}

# Lets the program filter for real, confined: the engine service (harrowmark-engine, built beside
# the program) runs in this private network namespace, its per-application programs attached to
# a cgroup of this test, which the script's own shell joins, their pins on a BPF file system
# mounted at /sys/fs/bpf in this private mount namespace only, its socket and record in the
# test's folder. The group whose members may filter, "harrowmark-test", is known only in this
# mount namespace (a copy of /etc/group is mounted over it). The program reaches the service
# through HARROWMARK_ENGINE_SOCKET; the service ends with the test. Exits 77 (skipped) where any
# of it cannot be had.
hm_use_real_engine() {
  local root
  [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
    { echo "SKIP: no private mount namespace"; exit 77; }
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: the engine service runs as root"; exit 77; }
  mount -t bpf bpf /sys/fs/bpf 2>/dev/null || { echo "SKIP: cannot mount a BPF file system"; exit 77; }
  hm_pins=/sys/fs/bpf/harrowmark
  root="$(awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)"
  [ -n "$root" ] || { echo "SKIP: no cgroup-v2 mount"; exit 77; }
  hm_cgroup="$root/harrowmark-test-$$"
  mkdir "$hm_cgroup" 2>/dev/null || { echo "SKIP: cannot make a test cgroup under $root"; exit 77; }
  echo $$ >"$hm_cgroup/cgroup.procs" 2>/dev/null || { echo "SKIP: cannot join the test cgroup"; exit 77; }
  nft list tables >/dev/null 2>&1 || { echo "SKIP: no nftables in this namespace"; exit 77; }
  unset HARROWMARK_ENGINE
  hm_group=harrowmark-test
  hm_group_id=$(awk -F: 'BEGIN {g = 64000} {used[$3] = 1} END {while (used[g]) g++; print g}' /etc/group)
  { cat /etc/group; echo "$hm_group:x:$hm_group_id:"; } >"$work/group"
  mount --bind "$work/group" /etc/group || { echo "SKIP: cannot mount over /etc/group"; exit 77; }
  # Others (the program as nobody) reach the socket's folder and the data folder through it.
  chmod 0711 "$work"
  mkdir -m 0755 "$work/run"
  export HARROWMARK_ENGINE_SOCKET="$work/run/engine.sock"
  # A copy, as the installation makes one outside the checkout: the service's own limits (a
  # private /tmp, the homes hidden) would hide a checkout there.
  hm_engine_exe="$work/harrowmark-engine"
  cp "$(dirname "$hm_exe_source")/harrowmark-engine" "$hm_engine_exe"
  hm_engine_state="$work/engine-state"
  hm_start_engine
}

# Runs "$@" as the socket unit starts the service: the socket $HARROWMARK_ENGINE_SOCKET is made
# here (0660 root:group) and handed over as descriptor 3. It replaces the calling shell, and each
# command after it replaces itself, so that the service keeps the pid the socket was given to:
# run it in the background.
hm_exec_with_unit_socket() {
  mkdir -p "$(dirname "$HARROWMARK_ENGINE_SOCKET")"
  exec python3 - "$HARROWMARK_ENGINE_SOCKET" "$hm_group_id" "$@" <<'PY'
import os, socket, sys
path, group = sys.argv[1:3]
if os.path.lexists(path):
    os.unlink(path)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
os.chown(path, 0, int(group))
os.chmod(path, 0o660)
listener.listen(64)
os.dup2(listener.fileno(), 3)
os.set_inheritable(3, True)
os.environ.update(LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
os.execvp(sys.argv[3], sys.argv[3:])
PY
}

# Starts the engine service (again) as its units do, and waits until it listens; its pid is in
# $hm_engine_pid and its lines go to $work/engine.log. As the socket unit does, the socket is made
# here (0660 root:group) and handed over as descriptor 3; as the service unit does, the service
# gets only the unit's capability bounding set, and no new privileges. Options of a script's own
# go in the array hm_engine_options.
hm_engine_options=()
hm_start_engine() {
  local starts units caps
  starts="$(grep -cs "listening on" "$work/engine.log")" || true
  units="$(dirname "${BASH_SOURCE[0]}")/../../../tools/engine-service"
  caps="$(sed -n 's/^CapabilityBoundingSet=//p' "$units/harrowmark-engine.service" | tr 'A-Z' 'a-z' |
    sed 's/cap_/+/g; s/ /,/g')"
  [ -n "$caps" ] || fail "no CapabilityBoundingSet in $units/harrowmark-engine.service"
  hm_exec_with_unit_socket setpriv --bounding-set="-all,$caps" --inh-caps=-all --no-new-privs -- \
    "$hm_engine_exe" --socket="$HARROWMARK_ENGINE_SOCKET" --state-dir="$hm_engine_state" --cgroup="$hm_cgroup" \
    --group="$hm_group" "${hm_engine_options[@]}" 2>>"$work/engine.log" &
  hm_engine_pid=$!
  hm_pids+=("$hm_engine_pid")
  hm_engine_listens() { [ "$(grep -cs "listening on" "$work/engine.log")" -gt "${starts:-0}" ]; }
  hm_wait_for 60 hm_engine_listens || fail "the engine service did not start: $(cat "$work/engine.log")"
}

# Ends the engine service as systemd does (SIGTERM) and waits for it.
hm_stop_engine() {
  kill "$hm_engine_pid"
  wait "$hm_engine_pid" 2>/dev/null || true
}

# Starts the program as nobody, with the service's group among its groups ("member") or not
# ("outsider"), in the background; its pid is in $hm_app_pid. The data folder must be nobody's.
hm_start_as() {
  local role="$1" exe="$2" groups=(--clear-groups)
  shift 2
  [ "$role" = member ] && groups=(--groups="$hm_group_id")
  setpriv --reuid=65534 --regid=65534 "${groups[@]}" -- "$exe" "$@" 2>>"$work/stderr" &
  hm_app_pid=$!
  hm_pids+=("$hm_app_pid")
}

# The programs attached to the test cgroup, one line each (none: empty).
hm_cgroup_programs() { bpftool cgroup show "$hm_cgroup" 2>/dev/null | tail -n +2; }
hm_no_cgroup_programs() { [ -z "$(hm_cgroup_programs)" ]; }
# The pins of the program's application marks (none: empty).
hm_mark_pins() { ls -A "$hm_pins" 2>/dev/null || true; }

# ---- The service as its systemd unit runs it, without systemd ----
hm_unit_file="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../tools/engine-service" && pwd)/harrowmark-engine.service"
# A setting of the service's unit, as the last line of that name in its file gives it.
hm_unit_value() { sed -n "s/^$1=//p" "$hm_unit_file" | tail -n 1; }

# Readies what hm_start_confined_engine runs the service under, as the unit file says now: its
# capability bounding set ($hm_unit_caps), no new privileges, a private /tmp and /var/tmp, its
# ProtectHome, and its MemoryMax ($hm_memory_max, in bytes) and TasksMax as the limits of cgroups
# of the service's own below the script's (cgroup v1's memory and pids controllers where they
# are mounted, else v2's); hm_memory_peak and hm_oom_kills read them. After hm_use_real_engine;
# exits 77 (skipped) where the cgroups cannot be had.
hm_confine_like_unit() {
  [ -d /mnt ] || { echo "SKIP: no /mnt to carry the test's folder past the private /tmp"; exit 77; }
  hm_unit_caps="$(hm_unit_value CapabilityBoundingSet)"
  [ -n "$hm_unit_caps" ] && [[ "$hm_unit_caps" != "~"* ]] ||
    fail "the unit's CapabilityBoundingSet is not a list to keep: '$hm_unit_caps'"
  local cap tasks_max memory pids
  hm_unit_bounding=-all
  for cap in $hm_unit_caps; do
    cap="${cap#CAP_}"
    hm_unit_bounding+=",+${cap,,}"
  done
  hm_unit_no_new_privs=()
  [ "$(hm_unit_value NoNewPrivileges)" = yes ] && hm_unit_no_new_privs=(--no-new-privs)
  [ "$(hm_unit_value PrivateTmp)" = yes ] || fail "the unit has no private /tmp: the test's set-up no longer fits it"
  hm_unit_protect_home="$(hm_unit_value ProtectHome)"
  hm_memory_max="$(numfmt --from=iec "$(hm_unit_value MemoryMax)" 2>/dev/null)" || true
  tasks_max="$(hm_unit_value TasksMax)"
  [[ "$hm_memory_max" =~ ^[0-9]+$ && "$tasks_max" =~ ^[0-9]+$ ]] ||
    fail "the unit's MemoryMax and TasksMax are not limits: '$(hm_unit_value MemoryMax)' '$tasks_max'"
  if [ -e /sys/fs/cgroup/memory/memory.limit_in_bytes ] && [ -e /sys/fs/cgroup/pids/cgroup.procs ]; then
    memory="/sys/fs/cgroup/memory$(awk -F: '$2 == "memory" {print $3}' /proc/self/cgroup)/harrowmark-service-$$"
    pids="/sys/fs/cgroup/pids$(awk -F: '$2 == "pids" {print $3}' /proc/self/cgroup)/harrowmark-service-$$"
    mkdir "$memory" "$pids" 2>/dev/null || { echo "SKIP: cannot make the service's memory and pids cgroups"; exit 77; }
    hm_limit_cgroups=("$memory" "$pids")
    echo "$hm_memory_max" >"$memory/memory.limit_in_bytes"
    echo "$tasks_max" >"$pids/pids.max"
    hm_memory_peak_file="$memory/memory.max_usage_in_bytes"
    hm_memory_events_file="$memory/memory.oom_control"
  else
    memory="$hm_cgroup-service"
    mkdir "$memory" 2>/dev/null || { echo "SKIP: cannot make the service's cgroup"; exit 77; }
    hm_limit_cgroups=("$memory")
    { echo "$hm_memory_max" >"$memory/memory.max" && echo "$tasks_max" >"$memory/pids.max"; } 2>/dev/null ||
      { echo "SKIP: no memory and pids controllers for the service's cgroup"; exit 77; }
    hm_memory_peak_file="$memory/memory.peak"
    hm_memory_events_file="$memory/memory.events"
  fi
  echo "service under: bounding set $hm_unit_bounding, ${hm_unit_no_new_privs[*]:-new privileges allowed}," \
    "ProtectHome=$hm_unit_protect_home, memory $hm_memory_max bytes, $tasks_max tasks"
}
# The peak of the service's memory cgroup, in bytes, and the times the kernel killed in it for
# memory.
hm_memory_peak() { cat "$hm_memory_peak_file"; }
hm_oom_kills() { awk '$1 == "oom_kill" {print $2; found = 1} END {if (!found) print 0}' "$hm_memory_events_file"; }

# Starts the service (again) under what hm_confine_like_unit readied: in a mount namespace of its
# own, the test's folder (the socket, the state, the log) carried past the private /tmp, in its
# cgroups. Checks that it holds as many capabilities as the unit names, and neither of those that
# pass folder permissions unless the unit names them, and that the programs naming every drop's
# sender load under them.
hm_start_confined_engine() {
  local starts held count=0 bit
  starts="$(grep -cs "listening on" "$work/engine.log")" || true
  # The socket as the socket unit gives it: the service holds no right to give it to the group.
  hm_exec_with_unit_socket unshare -m --propagation private -- bash -c '
    set -e
    work="$1" protect_home="$2" bounding="$3" cgroups="$4"
    shift 4
    for cgroup in $cgroups; do echo $$ >"$cgroup/cgroup.procs"; done
    mount --bind "$work" /mnt
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=1777 tmpfs /var/tmp
    mkdir -p "$work"
    mount --move /mnt "$work"
    case "$protect_home" in
      read-only) mount -o remount,bind,ro /home ;;
      yes | tmpfs) mount -t tmpfs -o ro,mode=0755 tmpfs /home ;;
    esac
    exec setpriv --bounding-set="$bounding" --inh-caps=-all "$@"' confine "$work" "$hm_unit_protect_home" \
    "$hm_unit_bounding" "${hm_limit_cgroups[*]}" "${hm_unit_no_new_privs[@]}" -- "$hm_engine_exe" \
    --socket="$HARROWMARK_ENGINE_SOCKET" --state-dir="$hm_engine_state" --cgroup="$hm_cgroup" --group="$hm_group" \
    "${hm_engine_options[@]}" 2>>"$work/engine.log" &
  hm_engine_pid=$!
  hm_pids+=("$hm_engine_pid")
  hm_confined_listens() { [ "$(grep -cs "listening on" "$work/engine.log")" -gt "${starts:-0}" ]; }
  hm_wait_for 60 hm_confined_listens || fail "the confined service did not start: $(cat "$work/engine.log")"
  grep -q "drops name only programs with a rule" "$work/engine.log" &&
    fail "the service cannot name drops under its unit: $(cat "$work/engine.log")"
  held=$((16#$(awk '/^CapBnd:/ {print $2}' "/proc/$hm_engine_pid/status")))
  for ((bit = 0; bit < 64; bit++)); do ((held >> bit & 1)) && count=$((count + 1)); done
  [ "$count" -eq "$(wc -w <<<"$hm_unit_caps")" ] ||
    fail "the service's bounding set is not the unit's: $(grep Cap "/proc/$hm_engine_pid/status")"
  for bit in 1 2; do
    ((held >> bit & 1)) && [[ "$hm_unit_caps" != *DAC_* ]] && fail "the service may pass folder permissions: $held"
  done
  return 0
}
