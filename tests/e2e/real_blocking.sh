#!/usr/bin/env bash
# The real engine through the engine service, confined to a private network namespace and a
# test cgroup: with "US" blocked a connection to a US address is refused at once while one to a
# Dutch address connects; each refused connect gives one "block" line with a non-zero filter id,
# and a refused ping one with the protocol "Icmp". A killed dynamic run leaves no table; a
# persistent run's table still refuses after it ends (and no other program can take it away
# while the service runs), the next dynamic start counts the leftovers, and --remove-all-rules
# leaves nothing. A program without any rule is named by its
# block line: its process id, its executable and the refused packet's own source address.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_use_real_engine
ip addr replace 193.0.6.139/32 dev lo
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"
diag="$app/wfp-diag.log"
printf '%s' '{"countries": ["US"], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0}' >"$app/blocklist.json"
hm_tcp_server 11.22.33.44 8080
hm_tcp_server 193.0.6.139 8080

blocks() { grep -c '"kind":"block"' "$app/logs/connections-$(date -u +%Y%m%d).jsonl" 2>/dev/null || true; }
blocks_reach() { [ "$(blocks)" -ge "$1" ]; }
tables() { nft list tables 2>/dev/null | grep -c harrowmark || true; }
# "apply ok" lines since the last start of the worker.
applied_this_run() { [ "$(awk '/\[wfp\] worker start/ {n = 0} /\[wfp\] apply ok/ {n++} END {print n + 0}' "$diag")" -ge 1 ]; }

hm_start "$exe" --hidden-test
hm_wait_for 60 hm_applies_at_least "$app" 1 || fail "no apply: $(cat "$diag" 2>/dev/null)"
grep -q 'engine: nftables, through the engine service' "$diag" || fail "not the real engine: $(cat "$diag")"
grep -q 'application marks in cgroup' "$work/engine.log" || fail "no application marks: $(cat "$work/engine.log")"
hm_connects 11.22.33.44 && fail "a connection to a US address was made"
hm_connects 193.0.6.139 || fail "a connection to a Dutch address was refused"
hm_connects 11.22.33.44 && fail "the second connection to a US address was made"
hm_wait_for 120 blocks_reach 2 || fail "block lines: $(blocks)"
# Each refused connect once: a third refusal makes exactly the third line.
hm_connects 11.22.33.44 && fail "the third connection to a US address was made"
hm_wait_for 120 blocks_reach 3 || fail "block lines: $(blocks)"
[ "$(blocks)" -eq 3 ] || fail "$(blocks) block lines for 3 refused connects"
if grep '"kind":"block"' "$app/logs/connections-$(date -u +%Y%m%d).jsonl" | grep -q '"filter_id":0[,}]'; then
  fail "a block line without filter id"
fi
# A ping is refused as well, and its block line says ICMP.
python3 - <<'PY' && fail "the ping to a US address was sent"
import socket, sys
try:
    socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP).sendto(b"\x08\x00\xf7\xff\0\0\0\0", ("11.22.33.44", 0))
except PermissionError:
    sys.exit(1)  # refused in the kernel
PY
icmp_line() { grep '"kind":"block"' "$app/logs/connections-$(date -u +%Y%m%d).jsonl" 2>/dev/null | grep -q '"proto":"Icmp"'; }
hm_wait_for 120 icmp_line || fail "no ICMP block line: $(grep '"kind":"block"' "$app/logs/connections-$(date -u +%Y%m%d).jsonl")"

# The connect runs in the shell whose process id it writes, not in a child, as the window's user
# (whose processes the window may look into); the shell stays until its line is read.
bash_exe="$(readlink -f "$(command -v bash)")"
setpriv --reuid=65534 --regid=65534 --clear-groups -- "$bash_exe" -c \
  'echo $$; exec 3<>/dev/tcp/11.22.33.44/8080 && { echo connected; exit 0; }; while :; do sleep 1; done' \
  >"$work/connect.pid" 2>/dev/null &
connect_shell=$!
hm_pids+=("$connect_shell")
shell_started() { [ -s "$work/connect.pid" ]; }
hm_wait_for 120 shell_started || fail "the connecting shell did not start"
named_line() {
  python3 - "$(head -n 1 "$work/connect.pid")" "$bash_exe" "$app/logs/connections-$(date -u +%Y%m%d).jsonl" <<'PY'
import json, os, sys
pid, exe, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
for text in open(log):
    line = json.loads(text)
    if line["kind"] == "block" and line["pid"] == pid:
        ok = (line["exe_path"] == exe and line["process_name"] == os.path.basename(exe)
              and line["local_addr"].startswith("11.22.33.44:") and line["local_addr"] != "11.22.33.44:0")
        sys.exit(0 if ok else 2)
sys.exit(1)
PY
}
hm_wait_for 120 named_line || fail "no block line naming pid $(head -n 1 "$work/connect.pid") and $bash_exe: $(grep '"kind":"block"' "$app/logs/connections-$(date -u +%Y%m%d).jsonl")"
grep -q connected "$work/connect.pid" && fail "a program without a rule connected to a US address"
kill "$connect_shell"
wait "$connect_shell" 2>/dev/null || true

# Killed in dynamic mode: its filters go with its session.
kill -KILL "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true
no_tables() { [ "$(tables)" -eq 0 ]; }
hm_wait_for 120 no_tables || fail "a killed dynamic run left: $(nft list tables)"
hm_connects 11.22.33.44 || fail "still refused after the dynamic run ended"

# Persistent: the table outlives the run.
hm_write_config "$app" 'config["persistent_rules"] = True'
hm_start "$exe" --hidden-test
hm_wait_for 60 grep -q 'worker start, mode=Persistent' "$diag" || fail "the worker did not start persistent"
hm_wait_for 60 applied_this_run || fail "no persistent apply: $(cat "$diag")"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true
hm_connects 11.22.33.44 && fail "not refused after the persistent run ended"

# The next dynamic start counts them.
hm_write_config "$app" 'config["persistent_rules"] = False'
hm_start "$exe" --hidden-test
hm_wait_for 60 grep -Eq 'leftover_persistent=[1-9]' "$app/startup.log" || fail "startup.log: $(cat "$app/startup.log")"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true

# Persistent again, then removed from the command line.
hm_write_config "$app" 'config["persistent_rules"] = True'
hm_start "$exe" --hidden-test
fourth_start() { [ "$(grep -c 'worker start' "$diag")" -ge 4 ]; }
hm_wait_for 60 fourth_start || fail "the fourth run's worker did not start: $(cat "$diag")"
hm_wait_for 60 applied_this_run || fail "no persistent apply: $(cat "$diag")"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true
[ "$(tables)" -eq 1 ] || fail "no table after the persistent run: $(nft list tables)"
# While the service runs, the table is its own: a flushed ruleset leaves it, and no other program
# may delete it.
nft flush ruleset
nft delete table inet harrowmark 2>/dev/null && fail "another program deleted the service's table"
[ "$(tables)" -eq 1 ] || fail "a flushed ruleset took the table: $(nft list tables)"
hm_connects 11.22.33.44 && fail "not refused after another program's flush"
"$exe" --remove-all-rules 2>"$work/remove.txt"
grep -Eq 'removed [1-9][0-9]* persistent WFP filters$' "$work/remove.txt" || fail "remove: $(cat "$work/remove.txt")"
[ "$(tables)" -eq 0 ] || fail "--remove-all-rules left: $(nft list tables)"
[ -z "$(hm_mark_pins)" ] || fail "--remove-all-rules left pins: $(hm_mark_pins)"
hm_connects 11.22.33.44 || fail "still refused after --remove-all-rules"
echo "real blocking OK"
