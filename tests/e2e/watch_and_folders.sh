#!/usr/bin/env bash
# Watch entries and folder rules with real programs: a watched program's first connection
# starts a ten-minute snapshot; a program whose snapshot is complete deviates on a new remote
# and raises an alert; a program copied into a blocked folder is picked up at the folder's
# next refresh and applied (that the refresh comes every 2 s is a whole-frame test's).
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
hm_tcp_server 11.22.33.44 8080
hm_tcp_server 11.22.33.45 8080
exe="$(hm_install)"
app="$(dirname "$exe")"
bash_exe="$(readlink -f "$(command -v bash)")"
cp "$bash_exe" "$app/watched-new"
cp "$bash_exe" "$app/watched-done"
mkdir "$app/blocked"

python3 - "$app" <<'PY'
import json, sys
app = sys.argv[1]
rules = {
    "countries": [], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 2,
    "blocked_apps": [{"exe_path": app + "/blocked", "exceptions_cc": [], "exceptions_asn": [], "kind": "Folder"}],
    "watch": [
        {"id": 1, "path": app + "/watched-new", "policy": {"mode": "Watch"}},
        {"id": 2, "path": app + "/watched-done", "policy": {"mode": "Watch"},
         "snapshot": {"taken_at": "2026-01-01T00:00:00Z", "countries": ["US"], "asns": [749], "ports": [8080],
                      "remotes": ["11.22.33.44"], "connections_seen": 3, "learning_until": None}},
    ],
}
json.dump(rules, open(app + "/blocklist.json", "w"), indent=2)
PY

hm_start "$exe" --hidden-test
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
hm_tcp_open "$app/watched-new" 11.22.33.44 8080
snapshot_started() { python3 - "$app/blocklist.json" <<'PY' 2>/dev/null
import datetime, json, sys
entry = json.load(open(sys.argv[1]))["watch"][0]
s = entry["snapshot"]
parse = lambda t: datetime.datetime.fromisoformat(t.replace("Z", "+00:00"))
ok = (s["remotes"] == ["11.22.33.44"] and s["ports"] == [8080]
      and (parse(s["learning_until"]) - parse(s["taken_at"])).total_seconds() == 600)
sys.exit(0 if ok else 1)
PY
}
hm_wait_for 120 snapshot_started || fail "no snapshot started: $(cat "$app/blocklist.json")"
hm_tcp_close

hm_tcp_open "$app/watched-done" 11.22.33.45 8080
deviated() { python3 - "$app/alerts.json" "$app/watched-done" <<'PY' 2>/dev/null
import json, sys
alerts = json.load(open(sys.argv[1]))["alerts"]
sys.exit(0 if any(a["kind"] == "WatchDeviation" and a["exe_path"] == sys.argv[2] and a["remote"] == "11.22.33.45"
                  for a in alerts) else 1)
PY
}
hm_wait_for 120 deviated || fail "no deviation alert: $(cat "$app/alerts.json" 2>/dev/null)"
hm_tcp_close

applies_before="$(grep -c 'apply ok' "$app/wfp-diag.log")"
cp "$bash_exe" "$app/blocked/dropped-in"
matched() { grep -q "matched new exe $app/blocked/dropped-in" "$app/wfp-diag.log"; }
hm_wait_for 120 matched || fail "the new program in the blocked folder was not matched"
applied_after_match() {
  awk -v exe="$app/blocked/dropped-in" 'index($0, "matched new exe " exe) {seen = 1} seen && /apply ok/ {found = 1} END {exit !found}' \
    "$app/wfp-diag.log"
}
hm_wait_for 120 applied_after_match || fail "no apply after the match: $(cat "$app/wfp-diag.log")"
echo "watch and folders OK ($applies_before applies before the copy)"
