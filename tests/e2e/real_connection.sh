#!/usr/bin/env bash
# A real TCP connection made by another process, to a global address in a private network
# namespace: logged as "new" with the process's real executable, country and AS number from
# the built-in tables, then "end"; the executable's signer result is cached in signers.json.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
hm_start_xvfb
exe="$(hm_install)"
app="$(dirname "$exe")"

hm_start "$exe" --hidden-test
hm_wait_for 60 test -s "$app/startup.log" || fail "no startup line"
hm_tcp_server 11.22.33.44 8080
client="$(readlink -f "$(command -v bash)")"
hm_tcp_open "$client" 11.22.33.44 8080

log="$app/logs/connections-$(date -u +%Y%m%d).jsonl"
line_of() { grep -F "\"kind\":\"$1\"" "$log" 2>/dev/null | grep -F "\"exe_path\":\"$client\"" | grep -F '"remote_addr":"11.22.33.44"'; }
hm_wait_for 120 line_of new >/dev/null || fail "no new line for $client: $(cat "$log" 2>/dev/null)"
hm_tcp_close
new_line="$(line_of new | head -n1)"
for field in '"country":"US"' '"asn":749' '"remote_port":8080'; do
  grep -qF "$field" <<<"$new_line" || fail "new line lacks $field: $new_line"
done
hm_wait_for 120 line_of end >/dev/null || fail "no end line: $(cat "$log")"

key="$(tr '/' '\\' <<<"$client" | tr 'A-Z' 'a-z')"
signed_unsigned() { python3 -c '
import json, sys
entries = json.load(open(sys.argv[1]))["entries"]
sys.exit(0 if entries.get(sys.argv[2], {}).get("status") == "Unsigned" else 1)' "$app/signers.json" "$key"; }
hm_wait_for 120 signed_unsigned 2>/dev/null || fail "signers.json lacks $key: $(cat "$app/signers.json" 2>/dev/null)"
echo "real connection OK"
