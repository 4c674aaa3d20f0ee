#!/usr/bin/env bash
# The engine service under its unit's limits (as engine_service_unit_limits runs it, with its
# MemoryMax and TasksMax as cgroup limits) while one member (B) attacks what it holds for all its
# users and another member's window (A, nobody) keeps blocking a country and a program in A's
# 0700 home. The service is given a smaller bound of filters than its own (--filters), so that
# every bound is reached in seconds; the benchmark engine_service_bounds attacks at full size.
# In turn, B
# - fills its share of filters and sends adds past it, which fail with "not enough quota" (0x718)
#   and a line or two in the log, not one a refusal; then holds enumerations never read on every
#   connection it may open;
# - asks the app id of A's blocked program with a descriptor of a file of its own;
# - blocks as many programs of its own as there are application marks in one commit, and when
#   that is refused, in commits of 1,024 until one is;
# - keeps eight connections queued for the transaction lock, each holding it 2 s.
# Throughout, A's country block and program block refuse and another program connects; during
# each attack A's next per-application rule is made and committed in a session of its own within
# 10 s (40 s while B's commit of many programs runs, which A waits for; 30 s behind B's queue,
# where each of the probe's three transactions waits for one of B's); the service is never
# killed and the peak of its memory cgroup stays below 75 % of the unit's MemoryMax.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
probe="$(dirname "$hm_exe_source")/../tests/engine_client_probe"
attacks="$(dirname "$hm_exe_source")/../tests/engine_member_attacks"
for tool in "$probe" "$attacks"; do [ -x "$tool" ] || { echo "SKIP: $tool is not built"; exit 77; }; done
# The service's bound of filters, of which a member may hold half: room for B's block of every
# application mark.
filters=140000
marks=65535
hm_engine_options=(--filters="$filters")
hm_use_real_engine
hm_confine_like_unit
ip addr replace 2.56.112.10/32 dev lo
hm_start_xvfb

# A's home, a 0700 folder the service cannot enter itself; B, another member, with a folder of
# its own.
mount -t tmpfs -o mode=0755 tmpfs /home
mkdir -m 0700 /home/hm-user
chown 65534:65534 /home/hm-user
member_b=65532
mkdir -m 0700 "$work/b" "$work/b/paths"
touch "$work/b/own"
chown -R "$member_b:$member_b" "$work/b"
hm_stop_engine
hm_start_confined_engine
service_pid="$hm_engine_pid"

exe="$(hm_install)"
app="$(dirname "$exe")"
diag="$app/wfp-diag.log"
bash_exe="$(readlink -f "$(command -v bash)")"
blocked=/home/hm-user/prog
allowed="$app/allowed"
cp "$bash_exe" "$blocked"
cp "$bash_exe" "$allowed"
chown 65534:65534 "$blocked"
python3 - "$app/blocklist.json" "$blocked" <<'PY'
import json, sys
json.dump({"countries": ["VA"], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0,
           "blocked_apps": [{"exe_path": sys.argv[2], "exceptions_cc": [], "exceptions_asn": [], "kind": "Exe"}]},
          open(sys.argv[1], "w"))
PY
chown -R 65534:65534 "$app"
hm_tcp_server 11.22.33.44 8080
hm_tcp_server 2.56.112.10 8080

# 0 when program $1 makes a TCP connection to the US address (in the program itself).
connects() { timeout 20 "$1" -c 'exec 3<>/dev/tcp/11.22.33.44/8080' 2>/dev/null; }
hm_start_as member "$exe" --hidden-test
window_pid="$hm_app_pid"
hm_wait_for 60 hm_applies_at_least "$app" 1 || fail "no apply: $(cat "$diag" 2>/dev/null)"
grep -q 'engine: nftables, through the engine service' "$diag" || fail "not the service: $(cat "$diag")"

# A's blocks, looked at again and again in the background: a line a look, "ok" or what failed.
watch() {
  while :; do
    local failed=""
    hm_connects 2.56.112.10 && failed+=" the Vatican address connected;"
    connects "$blocked" && failed+=" A's blocked program connected;"
    connects "$allowed" || failed+=" another program was refused;"
    echo "$(date -u +%T.%N | cut -c1-12)${failed:- ok}" >>"$work/watch.log"
  done
}
looks() { wc -l <"$work/watch.log"; }
# Waits for two more looks (one begun after the call) and fails on any that failed so far.
looked_again() {
  local target=$(($(looks) + 2))
  looks_reach() { [ "$(looks)" -ge "$target" ]; }
  hm_wait_for 120 looks_reach || fail "A's blocks were not looked at for 120 s"
  grep -v ' ok$' "$work/watch.log" && fail "$1: A's blocks failed (above) in $(looks) looks"
  return 0
}
touch "$work/watch.log"
watch &
hm_pids+=($!)
looked_again "before the attacks"

# B's attack $1 in the background, as B with the service's group; its pid is in $attack_pid.
attack_start() {
  local name="$1"
  shift
  setpriv --reuid="$member_b" --regid="$member_b" --groups="$hm_group_id" -- \
    "$attacks" "$name" "$HARROWMARK_ENGINE_SOCKET" "$@" >"$work/attack-$name" 2>&1 &
  attack_pid=$!
  hm_pids+=("$attack_pid")
}
# Waits up to $2 seconds for the line of B's attack $1 (the first that begins with $3, if
# given); it is in $answer.
attack_answer() {
  attack_said() { grep -q "^${3:-}" "$work/attack-$1"; }
  hm_wait_for "$2" attack_said "$@" || fail "B's $1 gave no answer${3:+ \"$3 …\"} in $2 s: $(cat "$work/attack-$1")"
  answer="$(grep -m 1 "^${3:-}" "$work/attack-$1")"
}
attack_end() {
  kill "$attack_pid"
  wait "$attack_pid" 2>/dev/null || true
}
# A's next per-application rule, for a new program in A's home, in a session of its own: made
# and committed within $1 seconds (the probe's first add and commit; its others try forged ids).
# A waits for at most one transaction of B's, which the service ends at 30 s, before each of its
# own.
next=0
a_commits() {
  local limit="$1" program="/home/hm-user/next-$((next += 1))" started answer took
  shift
  cp "$bash_exe" "$program"
  chown 65534:65534 "$program"
  started="$(date +%s%N)"
  answer="$(timeout 120 setpriv --reuid=65534 --regid=65534 --groups="$hm_group_id" -- "$probe" \
    "$HARROWMARK_ENGINE_SOCKET" "$program" 2>&1)" || fail "A's rule $1: $answer"
  took=$((($(date +%s%N) - started) / 1000000))
  echo "A's rule $1: ${took} ms"
  [[ "$answer" == "made 0x00000000/0x00000000 "* ]] || fail "A's rule $1: $answer"
  [ "$took" -le $((limit * 1000)) ] || fail "A's rule $1 took $took ms"
}
alive() {
  kill -0 "$service_pid" 2>/dev/null || fail "the service ended $1"
  [ "$(hm_oom_kills)" -eq 0 ] || fail "the service was killed for its memory $1"
  kill -0 "$window_pid" 2>/dev/null || fail "A's window ended $1"
}
attack_seconds=$SECONDS

# Its share of filters, then 300 adds past it, each in a transaction of its own.
share=$((filters / 2))
attack_start fill 2 $((share / 2)) 300
attack_answer fill 120
[ "$answer" = "committed 2 refused 300 0x00000718" ] || fail "B's filters past its share: $answer"
refusals="$(grep -c 'an add refused, the user holds its share' "$work/engine.log")" || true
[ "$refusals" -ge 1 ] && [ "$refusals" -le 3 ] || fail "$refusals lines for 300 adds past B's share"
# Enumerations never read, 16 on every connection B may open.
fill_pid="$attack_pid"
attack_start enumerate 16 16
attack_answer enumerate 120
[[ "$answer" =~ ^opened\ [0-9]+$ ]] || fail "B's enumerations: $answer"
echo "B's filters and enumerations: $answer"
looked_again "under B's filters and enumerations"
a_commits 10 "under B's filters and enumerations"
alive "under B's filters and enumerations"
attack_end
attack_pid="$fill_pid"
attack_end

# A's blocked program's app id with B's descriptor.
attack_start app-id "$blocked" "$work/b/own"
attack_answer app-id 60
echo "B's app id of A's program: $answer"
looked_again "after B's app id of A's program"
attack_end

# A block of a program of B's for every application mark: in one commit, during which A's next
# rule answers within its time; then, when that one is refused, in commits of 1,024 until one is.
# A's next rule finds a mark.
attack_start paths "$work/b/paths" "$marks" 1024
attack_answer paths 120 asked
echo "B $answer app ids"
a_commits 40 "during B's commit of $marks programs"
attack_answer paths 120 "one commit"
echo "B's $answer for $marks programs"
attack_answer paths 120 held
echo "B's blocks of programs: $answer"
looked_again "under B's blocks of programs"
a_commits 10 "under B's blocks of programs"
alive "under B's blocks of programs"
attack_end

# B's connections queued for the transaction lock.
attack_start queue 8 2000
attack_answer queue 120
looked_again "under B's queue"
a_commits 30 "behind B's queue"
alive "under B's queue"
attack_end

peak="$(hm_memory_peak)"
echo "the service's peak memory: $((peak >> 20)) MiB of $((hm_memory_max >> 20)) MiB; attacks took $((SECONDS - attack_seconds)) s"
[ "$peak" -lt $((hm_memory_max / 4 * 3)) ] || fail "the service's peak memory $peak passed 75 % of $hm_memory_max"
alive "after the attacks"
hm_stop_engine
echo "engine service under a member's attacks OK"
