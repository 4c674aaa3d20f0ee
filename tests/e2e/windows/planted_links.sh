#!/usr/bin/env bash
# The Windows executable under Wine never writes through a link planted in its folder: with the
# folder of its connection log made a link to a folder elsewhere, a connection is seen but not
# logged there, the refusal is named once in wfp-diag.log, and the program goes on. Wine shows a
# link to a folder as a reparse point, as Windows shows a junction; it makes no link of its own
# and shows a link to a file as the file, so that case is left to Windows. Arguments: the
# executable, the build's Wine prefix, tcp_client_probe.exe.
set -euo pipefail
source "$(dirname "$0")/../lib/netns.bash"
source "$(dirname "$0")/../lib/common.bash" "$1"
source "$(dirname "$0")/../lib/wine.bash"
probe_source="$3"
hm_use_wine "$2"
hm_start_xvfb

app="$work/app"
elsewhere="$work/elsewhere"
mkdir -p "$app" "$elsewhere"
cp "$1" "$app/harrowmark.exe"
cp "$probe_source" "$work/tcp_client_probe.exe"
ln -s "$elsewhere" "$app/logs"
echo "left alone" >"$elsewhere/connections-$(date -u +%Y%m%d).jsonl"

wine "$app/harrowmark.exe" --hidden-test 2>>"$work/stderr" >/dev/null &
hm_app_pid=$!
hm_pids+=("$hm_app_pid")
hm_wait_for 240 test -s "$app/startup.log" || fail "no startup line"

# A connection the monitor sees: its log line would go through the link.
hm_tcp_server 11.22.33.44 8080
wine "$work/tcp_client_probe.exe" 11.22.33.44 8080 2>>"$work/stderr" &
hm_pids+=($!)
app_windows="$(winepath -w "$app" | tr -d '\r')"
refusal="[files] not written through a link: $app_windows\\logs\\connections-$(date -u +%Y%m%d).jsonl"
hm_wait_for 120 grep -qxF "$refusal" "$app/wfp-diag.log" ||
  fail "no refusal logged: $(cat "$app/wfp-diag.log" 2>/dev/null)"
[ "$(grep -cF '[files] not written through a link' "$app/wfp-diag.log")" -eq 1 ] ||
  fail "the refusal is logged more than once: $(cat "$app/wfp-diag.log")"
[ "$(cat "$elsewhere/connections-$(date -u +%Y%m%d).jsonl")" = "left alone" ] || fail "a line went through the link"
[ "$(ls -A "$elsewhere" | wc -l)" -eq 1 ] || fail "files were made through the link: $(ls -A "$elsewhere")"
kill -0 "$hm_app_pid" || fail "the program ended"
# Files not behind the link are written as ever.
hm_wait_for 60 test -s "$app/hide-diag.log" || fail "no save hook line"
echo "no write went through the planted link; the refusal is in wfp-diag.log"
