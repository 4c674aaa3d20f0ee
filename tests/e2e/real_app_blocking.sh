#!/usr/bin/env bash
# The real engine's application rule through the engine service, confined to private network and
# mount namespaces and a test cgroup: with one copy of bash blocked in blocklist.json, that copy
# is refused while another copy of the same bash connects to the same address; the refused
# connect gives one "block" line with a non-zero filter id that names the blocked copy. A killed
# dynamic run leaves no pin and no mark in force; after a persistent run the blocked copy is
# still refused and the other connects, until --remove-all-rules, which leaves no table and no pin.
# A rule for a copy that is not there yet leaves the rest in force, and takes effect once the copy
# is made, with nothing else changed.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_use_real_engine
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"
diag="$app/wfp-diag.log"
bash_exe="$(readlink -f "$(command -v bash)")"
# Each copy in a folder of its own: the same file name, two executables.
mkdir "$app/blocked" "$app/allowed" "$app/late"
blocked="$app/blocked/bash"
allowed="$app/allowed/bash"
late="$app/late/bash"
cp "$bash_exe" "$blocked"
cp "$bash_exe" "$allowed"
[ -x "$blocked" ] && [ -x "$allowed" ] || fail "the copies were not made: $(ls -l "$app/blocked" "$app/allowed")"
python3 - "$app/blocklist.json" "$blocked" "$late" <<'PY'
import json, sys
json.dump({"countries": [], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0,
           "blocked_apps": [{"exe_path": path, "exceptions_cc": [], "exceptions_asn": [], "kind": "Exe"}
                            for path in sys.argv[2:]]},
          open(sys.argv[1], "w"))
PY
hm_tcp_server 11.22.33.44 8080

# 0 when program $1 makes a TCP connection to 11.22.33.44:8080 (the connect runs in the
# program itself, not in a child), 1 when it is refused.
connects() { timeout 20 "$1" -c 'exec 3<>/dev/tcp/11.22.33.44/8080' 2>/dev/null; }
log() { cat "$app/logs/connections-$(date -u +%Y%m%d).jsonl" 2>/dev/null || true; }
blocks() { log | grep -c '"kind":"block"' || true; }
blocks_reach() { [ "$(blocks)" -ge "$1" ]; }

hm_start "$exe" --hidden-test
hm_wait_for 60 hm_applies_at_least "$app" 1 || fail "no apply: $(cat "$diag" 2>/dev/null)"
grep -q 'engine: nftables, through the engine service' "$diag" || fail "not the real engine: $(cat "$diag")"
grep -q 'application marks in cgroup' "$work/engine.log" || fail "no application marks: $(cat "$work/engine.log")"
connects "$allowed" || fail "the copy that is not blocked was refused"
connects "$blocked" && fail "the blocked copy connected"
connects "$allowed" || fail "the copy that is not blocked was refused after the blocked one"
hm_wait_for 120 blocks_reach 1 || fail "no block line: $(log)"
[ "$(blocks)" -eq 1 ] || fail "$(blocks) block lines for one refused connect: $(log)"
python3 - "$blocked" "$(log | grep '"kind":"block"')" <<'PY' || fail "the block line: $(log)"
import json, sys
line = json.loads(sys.argv[2])
sys.exit(0 if line["exe_path"] == sys.argv[1] and line["filter_id"] != 0 else 1)
PY

# The copy whose rule waits for it comes: its rule is in force without another change.
grep -qF "[wfp] filter left out, no app id for $late: 0x00000002" "$diag" || fail "the late copy's rule: $(cat "$diag")"
cp "$bash_exe" "$late"
made_at=$(date +%s%N)
refused() { ! connects "$1"; }
hm_wait_for 120 refused "$late" || fail "the late copy connected once it was there: $(cat "$diag")"
echo "the late copy's rule in force $(( ($(date +%s%N) - made_at) / 1000000 )) ms after it was made (or sooner)"
connects "$allowed" || fail "the copy that is not blocked was refused after the late one came"

# Killed in dynamic mode: its rule goes with its session, and nothing was pinned.
kill -KILL "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true
hm_wait_for 120 connects "$blocked" || fail "the blocked copy was refused after the dynamic run ended"
[ -z "$(hm_mark_pins)" ] || fail "a dynamic run pinned: $(hm_mark_pins)"

# Persistent: the application rule outlives the run.
applied_this_run() { [ "$(awk '/\[wfp\] worker start/ {n = 0} /\[wfp\] apply ok/ {n++} END {print n + 0}' "$diag")" -ge 1 ]; }
hm_write_config "$app" 'config["persistent_rules"] = True'
hm_start "$exe" --hidden-test
hm_wait_for 60 grep -q 'worker start, mode=Persistent' "$diag" || fail "the worker did not start persistent"
hm_wait_for 60 applied_this_run || fail "no persistent apply: $(cat "$diag")"
connects "$blocked" && fail "the blocked copy connected in persistent mode"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true
connects "$blocked" && fail "the blocked copy connected after the persistent run ended"
connects "$allowed" || fail "the copy that is not blocked was refused after the persistent run ended"
[ -n "$(hm_mark_pins)" ] || fail "nothing pinned after the persistent run"
! grep -q 'match nothing after this run ends' "$work/engine.log" || fail "no BPF file system found: $(cat "$work/engine.log")"

"$exe" --remove-all-rules 2>"$work/remove.txt"
grep -Eq 'removed [1-9][0-9]* persistent WFP filters$' "$work/remove.txt" || fail "remove: $(cat "$work/remove.txt")"
nft list tables | grep -q harrowmark && fail "--remove-all-rules left: $(nft list tables)"
[ -z "$(hm_mark_pins)" ] || fail "--remove-all-rules left pins: $(hm_mark_pins)"
connects "$blocked" || fail "the blocked copy was refused after --remove-all-rules"
echo "real application blocking OK"
