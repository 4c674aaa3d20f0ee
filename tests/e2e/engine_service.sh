#!/usr/bin/env bash
# The engine service and a window without privileges, confined to private network and mount
# namespaces and a test cgroup. The window of a member of the service's group, run as nobody
# with "US" blocked and started before the service (as at logon), filters once the service is
# there without being told anything: a US address is refused, a German one connects, each
# refusal gives a "block" line with its filter id; the window holds no capability and has its
# tray icon while it filters. Killed, its dynamic filters go at once. A user outside the group gets the stand-in
# ("no rights to filter") and removes nothing. A service lost under the window is named in
# wfp-diag.log, and the window's filters come back with it. The service, restarted, takes its persistent
# filters back with no gap in blocking, and ended, leaves nothing on the cgroup.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/session_bus.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_use_real_engine
ip addr replace 194.25.0.1/32 dev lo  # Deutsche Telekom, Germany
hm_start_xvfb
hm_start_desktop
exe="$(hm_install)"
app="$(dirname "$exe")"
diag="$app/wfp-diag.log"
printf '%s' '{"countries": ["US"], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0}' >"$app/blocklist.json"
chown -R 65534:65534 "$app"
hm_tcp_server 11.22.33.44 8080
hm_tcp_server 194.25.0.1 8080

log() { cat "$app/logs/connections-$(date -u +%Y%m%d).jsonl" 2>/dev/null || true; }
blocks() { log | grep -c '"kind":"block"' || true; }
blocks_reach() { [ "$(blocks)" -ge "$1" ]; }
session_table() { nft list tables 2>/dev/null | grep -c 'harrowmark_session' || true; }
stop_window() {
  kill "$1" "$hm_app_pid"
  wait "$hm_app_pid" 2>/dev/null || true
}

# A member of the group, as nobody, before the service runs.
hm_stop_engine
hm_start_as member "$exe" --hidden-test
hm_wait_for 60 grep -qs 'apply err: FwpmEngineOpen0 failed: 0x000006D9' "$diag" ||
  fail "no failed apply without the service: $(cat "$diag" 2>/dev/null)"
hm_connects 11.22.33.44 || fail "refused while there was no service"
hm_start_engine
hm_wait_for 60 hm_applies_at_least "$app" 1 || fail "no apply once the service ran: $(cat "$diag" 2>/dev/null)"
grep -q 'engine: nftables, through the engine service' "$diag" || fail "not the service: $(cat "$diag")"
grep -q '^CapEff:[[:space:]]*0000000000000000$' "/proc/$hm_app_pid/status" ||
  fail "the window holds capabilities: $(grep Cap "/proc/$hm_app_pid/status")"
grep -q ' tray=true ' "$app/startup.log" || fail "no tray while filtering: $(cat "$app/startup.log")"
hm_connects 11.22.33.44 && fail "a connection to a US address was made"
hm_connects 194.25.0.1 || fail "a connection to a German address was refused"
hm_wait_for 120 blocks_reach 1 || fail "no block line: $(log)"
log | grep '"kind":"block"' | grep -q '"filter_id":[1-9]' || fail "a block line without its filter id: $(log)"
german() { log | grep '"remote_addr":"194.25.0.1"' | grep -q '"country":"DE"'; }
hm_wait_for 120 german || fail "the German address was not seen as German: $(log)"

# The service lost under the window: wfp-diag.log says so, naming it, and its filters come back.
applied="$(grep -c 'apply ok' "$diag")"
hm_stop_engine
hm_wait_for 60 grep -q '\[wfp\] engine lost: the engine service went away' "$diag" ||
  fail "no line for the lost service: $(cat "$diag")"
hm_start_engine
hm_wait_for 60 hm_applies_at_least "$app" $((applied + 1)) || fail "no apply once the service was back: $(cat "$diag")"
hm_connects 11.22.33.44 && fail "a connection to a US address was made after the service came back"

# Killed: its session's filters go with its connection.
[ "$(session_table)" -eq 1 ] || fail "no session table: $(nft list tables)"
killed_at=$(date +%s%N)
stop_window -KILL
no_session_table() { [ "$(session_table)" -eq 0 ]; }
hm_wait_for 120 no_session_table || fail "a killed window's filters stayed: $(nft list tables)"
echo "dynamic filters gone $(( ($(date +%s%N) - killed_at) / 1000000 )) ms after the window was killed"
hm_connects 11.22.33.44 || fail "still refused after the window was killed"

# Persistent filters of the member outlive its window.
hm_write_config "$app" 'config["persistent_rules"] = True'
chown 65534:65534 "$app/config.json"
hm_start_as member "$exe" --hidden-test
persistent_applied() { [ "$(awk '/worker start, mode=Persistent/ {n = 0; p = 1} /apply ok/ {n++} END {print p * n}' "$diag")" -ge 1 ]; }
hm_wait_for 60 persistent_applied || fail "no persistent apply: $(cat "$diag")"
stop_window -TERM
hm_connects 11.22.33.44 && fail "not refused after the persistent run ended"

# Outside the group: the stand-in, and nothing removed.
hm_write_config "$app" 'config["persistent_rules"] = False'
chown 65534:65534 "$app/config.json"
hm_start_as outsider "$exe" --hidden-test
hm_wait_for 60 grep -q 'engine: stand-in, not filtering: no rights to filter' "$diag" ||
  fail "an outsider was not refused: $(cat "$diag")"
stop_window -TERM
code=0
setpriv --reuid=65534 --regid=65534 --clear-groups -- "$exe" --remove-all-rules 2>"$work/remove.txt" || code=$?
[ "$code" -eq 1 ] || fail "--remove-all-rules exit code $code"
[ "$(cat "$work/remove.txt")" = "removed 0 persistent WFP filters (err: FwpmEngineOpen0 failed: 0x00000005)" ] ||
  fail "outsider's removal: $(cat "$work/remove.txt")"
hm_connects 11.22.33.44 && fail "an outsider's removal took the filters away"

# The service restarted: blocking goes on throughout, and the new one takes the filters back.
python3 - "$work/leaks" "$work/stop-connecting" <<'PY' &
import os, socket, sys
leaks = 0
while not os.path.exists(sys.argv[2]):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(("11.22.33.44", 8080))
        leaks += 1
    except OSError:
        pass
    s.close()
open(sys.argv[1], "w").write(str(leaks))
PY
connector=$!
hm_pids+=("$connector")
sleep 1
hm_stop_engine
sleep 1
hm_start_engine
sleep 1
touch "$work/stop-connecting"
wait "$connector"
[ "$(cat "$work/leaks")" = 0 ] || fail "$(cat "$work/leaks") connections went through while the service restarted"
"$exe" --remove-all-rules 2>"$work/remove.txt"
grep -Eq '^removed [1-9][0-9]* persistent WFP filters$' "$work/remove.txt" ||
  fail "the restarted service did not take the filters back: $(cat "$work/remove.txt")"
hm_connects 11.22.33.44 || fail "still refused after --remove-all-rules"

# Ended: nothing of it stays on the cgroup or in the kernel.
hm_stop_engine
hm_wait_for 120 hm_no_cgroup_programs || fail "the service left BPF programs: $(hm_cgroup_programs)"
nft list tables | grep -q harrowmark && fail "the service left: $(nft list tables)"
echo "engine service OK"
