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
  hm_wait_for 10 test -e "$ready" || fail "the server on $1:$2 did not start"
}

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

# Lets the program run the real engine, confined: its tables live in this private network
# namespace, its per-application programs attach to a cgroup of this test, which the script's
# own shell joins, and their pins go to a BPF file system mounted at /sys/fs/bpf in this private
# mount namespace only. Exits 77 (skipped) where any of them cannot be had.
hm_use_real_engine() {
  local root
  [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
    { echo "SKIP: no private mount namespace"; exit 77; }
  mount -t bpf bpf /sys/fs/bpf 2>/dev/null || { echo "SKIP: cannot mount a BPF file system"; exit 77; }
  hm_pins=/sys/fs/bpf/harrowmark
  root="$(awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)"
  [ -n "$root" ] || { echo "SKIP: no cgroup-v2 mount"; exit 77; }
  hm_cgroup="$root/harrowmark-test-$$"
  mkdir "$hm_cgroup" 2>/dev/null || { echo "SKIP: cannot make a test cgroup under $root"; exit 77; }
  echo $$ >"$hm_cgroup/cgroup.procs" 2>/dev/null || { echo "SKIP: cannot join the test cgroup"; exit 77; }
  nft list tables >/dev/null 2>&1 || { echo "SKIP: no nftables in this namespace"; exit 77; }
  unset HARROWMARK_ENGINE
  hm_engine_args=("--cgroup=$hm_cgroup")
}

# The programs attached to the test cgroup, one line each (none: empty).
hm_cgroup_programs() { bpftool cgroup show "$hm_cgroup" 2>/dev/null | tail -n +2; }
hm_no_cgroup_programs() { [ -z "$(hm_cgroup_programs)" ]; }
# The pins of the program's application marks (none: empty).
hm_mark_pins() { ls -A "$hm_pins" 2>/dev/null || true; }
