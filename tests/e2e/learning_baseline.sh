#!/usr/bin/env bash
# Learning and enforcing with real connections: a learning run records what a program
# contacts and turns to enforcing at its end; in enforcing mode a program without a profile
# is blocked with an alert, a "block" line before its "new" line, and a new apply.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
hm_tcp_server 11.22.33.44 8080
day="$(date -u +%Y%m%d)"

# Learning for the next 30 seconds: the learner's connection must be seen before that, however
# slowly a loaded machine starts the program.
exe="$(hm_install "$work/learning")"
app="$(dirname "$exe")"
cp "$(readlink -f "$(command -v bash)")" "$app/learner"
hm_write_config "$app" 'config["baseline"]["mode"] = "Learning"' 'config["baseline"]["learn_until"] = rfc3339(30)'
learn_until="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["baseline"]["learn_until"])' "$app/config.json")"
hm_start "$exe" --hidden-test
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
hm_tcp_open "$app/learner" 11.22.33.44 8080
learned() { python3 -c '
import json, sys
profile = json.load(open(sys.argv[1]))["apps"][sys.argv[2]]
sys.exit(0 if profile["countries"] == ["US"] and profile["asns"] == [749] and profile["ports"] == [8080] else 1)' \
  "$app/baseline.json" "$app/learner" 2>/dev/null; }
hm_wait_for 120 learned || fail "baseline.json lacks the learner: $(cat "$app/baseline.json" 2>/dev/null)"
hm_tcp_close
enforcing() { python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["baseline"]
sys.exit(0 if b["mode"] == "Enforcing" and b["learn_until"] == sys.argv[2] else 1)' "$app/config.json" "$learn_until"; }
hm_wait_for 60 enforcing || fail "learning did not end: $(cat "$app/config.json")"
kill "$hm_app_pid"

# Enforcing: a copy of a program with no profile connects.
exe="$(hm_install "$work/enforcing")"
app="$(dirname "$exe")"
cp "$(readlink -f "$(command -v bash)")" "$app/newcomer"
hm_write_config "$app" 'config["baseline"]["mode"] = "Enforcing"'
hm_start "$exe" --hidden-test
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
hm_wait_for 60 hm_applies_at_least "$app" 2 || fail "no first applies"
hm_tcp_open "$app/newcomer" 11.22.33.44 8080

alerted() { python3 - "$app/alerts.json" "$app/newcomer" <<'PY' 2>/dev/null
import json, sys
keys = ["id", "ts", "kind", "exe_path", "process_name", "remote", "remote_port", "country", "asn", "org",
        "severity", "status", "blocked_installed"]
alerts = json.load(open(sys.argv[1]), object_pairs_hook=lambda pairs: pairs)
found = [dict(a) for a in dict(alerts)["alerts"] if dict(a)["exe_path"] == sys.argv[2]]
ok = (len(found) == 1 and [k for k, _ in next(a for a in dict(alerts)["alerts"] if dict(a)["exe_path"] == sys.argv[2])] == keys
      and found[0]["kind"] == "NewApp" and found[0]["status"] == "Blocked" and found[0]["blocked_installed"] is True
      and found[0]["remote"] == "11.22.33.44" and found[0]["remote_port"] == 8080 and found[0]["country"] == "US"
      and found[0]["asn"] == 749)
sys.exit(0 if ok else 1)
PY
}
hm_wait_for 120 alerted || fail "no NewApp alert: $(cat "$app/alerts.json" 2>/dev/null)"
hm_tcp_close
log="$app/logs/connections-$day.jsonl"
kinds="$(grep -F "\"exe_path\":\"$app/newcomer\"" "$log" | grep -F '"remote_addr":"11.22.33.44"' |
  sed -E 's/^\{"kind":"([a-z]+)".*"filter_id":([0-9]+).*$/\1 \2/; s/^\{"kind":"([a-z]+)".*$/\1/' | head -n2 | tr '\n' ',')"
[ "$kinds" = "block 0,new," ] || fail "log lines of the newcomer: $kinds"
hm_wait_for 120 hm_applies_at_least "$app" 3 || fail "no apply for the block: $(cat "$app/wfp-diag.log")"
echo "learning baseline OK"
