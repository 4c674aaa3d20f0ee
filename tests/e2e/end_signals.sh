#!/usr/bin/env bash
# SIGTERM, which a logout or a shutdown sends, ends the program as its tray's "Exit" does: a
# change of the learned baseline that the save throttle still holds back reaches baseline.json,
# and the exit code is 0. SIGINT and SIGHUP end it the same way.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
ports=(8080 8081 8082 8083)
for port in "${ports[@]}"; do hm_tcp_server 11.22.33.44 "$port"; done
day="$(date -u +%Y%m%d)"

exe="$(hm_install "$work/learning")"
app="$(dirname "$exe")"
cp "$(readlink -f "$(command -v bash)")" "$app/learner"
hm_write_config "$app" 'config["baseline"]["mode"] = "Learning"' 'config["baseline"]["learn_until"] = rfc3339(3600)' \
  'config["poll_interval_ms"] = 200'
hm_start "$exe" --hidden-test
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"

learned_ports() {
  python3 -c 'import json, sys; print(*json.load(open(sys.argv[1]))["apps"][sys.argv[2]]["ports"])' \
    "$app/baseline.json" "$app/learner" 2>/dev/null || true
}
has_port() { [[ " $(learned_ports) " == *" $1 "* ]]; }
seen_new() {
  grep -F "\"exe_path\":\"$app/learner\"" "$app/logs/connections-$day.jsonl" 2>/dev/null |
    grep -F '"kind":"new"' | grep -qF "\"remote_port\":$1,"
}

# The first port learned is saved at once; a port learned within the next 10 seconds waits for
# the throttle. The "new" line of a connection follows its learning in the same frame.
hm_tcp_open "$app/learner" 11.22.33.44 "${ports[0]}"
hm_wait_for 60 has_port "${ports[0]}" || fail "baseline.json lacks the learner: $(cat "$app/baseline.json" 2>/dev/null)"
hm_tcp_close
held=""
for port in "${ports[@]:1}"; do
  hm_tcp_open "$app/learner" 11.22.33.44 "$port"
  hm_wait_for 60 seen_new "$port" || fail "no new line for port $port"
  hm_tcp_close
  # A loaded machine may take the throttle's whole time to get here; then try the next port.
  if ! has_port "$port"; then
    held="$port"
    break
  fi
done
[ -n "$held" ] || fail "every port was saved before the end could be asked for"

kill -TERM "$hm_app_pid"
hm_wait_app
[ "$hm_app_code" -eq 0 ] || fail "exit code $hm_app_code after SIGTERM"
has_port "$held" || fail "the port held back was lost: $(learned_ports)"

# Ctrl+C in a terminal and a closed terminal end it the same way. Job control keeps SIGINT
# from being ignored, as it is for a background job of a script.
starts() { wc -l <"$app/startup.log"; }
for signal in INT HUP; do
  before="$(starts)"
  set -m
  hm_start "$exe" --hidden-test
  set +m
  started() { [ "$(starts)" -gt "$before" ]; }
  hm_wait_for 60 started || fail "no start before SIG$signal"
  kill -"$signal" "$hm_app_pid"
  hm_wait_app
  [ "$hm_app_code" -eq 0 ] || fail "exit code $hm_app_code after SIG$signal"
done
echo "end signals OK"
