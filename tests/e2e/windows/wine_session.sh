#!/usr/bin/env bash
# The Windows executable under Wine, from an empty data folder (its own folder): it writes its
# files and its startup line with the tray icon registered, opens its window centred at its first
# size, keeps the real engine that does not open (Wine has no filtering engine) even when its
# environment asks for the stand-in, and says it does not filter, logs a connection that a Windows program makes, and "--remove-all-rules" reports
# the engine's failure on the standard error stream and exits 1. Arguments: the executable, the
# build's Wine prefix, tcp_client_probe.exe, two that this script does not use, and
# tray_ready_probe.exe.
set -euo pipefail
source "$(dirname "$0")/../lib/netns.bash"
source "$(dirname "$0")/../lib/common.bash" "$1"
source "$(dirname "$0")/../lib/wine.bash"
probe_source="$3"
tray_probe="$6"
command -v xdotool >/dev/null || { echo "SKIP: no xdotool here"; exit 77; }

# The engine is chosen as on Windows: Wine cannot open the filtering engine, which is not a
# refusal for want of rights, so the program keeps the real engine and tries it again. The
# environment asks for the stand-in, as any program of the user could: the program runs elevated
# and ignores that. (Under Wine every process runs elevated, whatever its manifest asks for: the
# level the manifest requests is read from the executable by its own test, not shown here.)
export HARROWMARK_ENGINE=stand-in
hm_use_wine "$2"
hm_start_xvfb

app="$work/app"
mkdir -p "$app"
cp "$1" "$app/harrowmark.exe"
cp "$probe_source" "$work/tcp_client_probe.exe"

# Before anything else ran in the folder: the engine's failure, never a count of a removal that
# did not happen; exit 1, and no state file made. The ignored variable is logged as at a start.
code=0
wine "$app/harrowmark.exe" --remove-all-rules 2>"$work/remove-stderr" >/dev/null || code=$?
[ "$code" -eq 1 ] || fail "--remove-all-rules exit code $code"
# A Windows program ends its lines with CR LF.
[ "$(tr -d '\r' <"$work/remove-stderr")" = "removed 0 persistent WFP filters (err: FwpmEngineOpen0 failed: 0x000006E4)" ] ||
  fail "--remove-all-rules reported: $(cat "$work/remove-stderr")"
[ ! -e "$app/config.json" ] || fail "--remove-all-rules created config.json"
[ "$(cat "$app/wfp-diag.log" 2>/dev/null)" = '[wfp] HARROWMARK_ENGINE=stand-in ignored: the program runs elevated' ] ||
  fail "--remove-all-rules logged: $(cat "$app/wfp-diag.log" 2>/dev/null)"
mv "$app/wfp-diag.log" "$work/remove-wfp-diag.log"

# The notification area belongs to Wine's desktop process, which a loaded machine may start after
# the program asks for its icon: the desktop is held open and its taskbar waited for first, as a
# logon's taskbar is there before the programs it starts.
wine "$tray_probe" >"$work/tray-probe.txt" 2>/dev/null &
hm_pids+=("$!")
hm_wait_for 240 grep -q '^ready' "$work/tray-probe.txt" || fail "no taskbar in Wine: $(cat "$work/tray-probe.txt")"

# Started visibly, from another current folder: the data folder is the executable's.
cd /
wine "$app/harrowmark.exe" 2>>"$work/stderr" >/dev/null &
hm_app_pid=$!
hm_pids+=("$hm_app_pid")
cd - >/dev/null
hm_wait_for 240 test -s "$app/startup.log" || fail "no startup line"
grep -Eq '^\S+Z harrowmark v1\.0\.0 start tray=true leftover_persistent=0 selftest= minimized=false$' \
  "$app/startup.log" || fail "startup line: $(cat "$app/startup.log")"
cmp "$app/config.json" "$hm_fixtures/default-config.json" || fail "config.json differs: $(cat "$app/config.json")"
cmp "$app/blocklist.json" "$hm_fixtures/default-blocklist.json" || fail "blocklist.json differs: $(cat "$app/blocklist.json")"

# The status: not filtering yet, the real engine kept; each apply fails with its status.
# Said before the start-up line is written.
grep -qF '[wfp] HARROWMARK_ENGINE=stand-in ignored: the program runs elevated' "$app/wfp-diag.log" ||
  fail "the environment's engine was not ignored: $(cat "$app/wfp-diag.log" 2>/dev/null)"
hm_wait_for 60 grep -q '\[wfp\] engine: Windows Filtering Platform, not filtering yet: the filtering engine did not open: FwpmEngineOpen0 failed: 0x000006E4' \
  "$app/wfp-diag.log" || fail "no real engine: $(cat "$app/wfp-diag.log" 2>/dev/null)"
hm_wait_for 60 grep -q '\[wfp\] apply err: FwpmEngineOpen0 failed: 0x000006E4' "$app/wfp-diag.log" ||
  fail "no failed apply: $(cat "$app/wfp-diag.log" 2>/dev/null)"

# The window, by its title, at its first place: 1440 x 900 in the middle of the 1920 x 1080 screen,
# its title bar counted (so its inner area lies lower by half that bar, 90 without one).
window_of_app() { xdotool search --onlyvisible --name '^Harrowmark$' 2>/dev/null | head -n1; }
has_window() { [ -n "$(window_of_app)" ]; }
hm_wait_for 120 has_window || fail "no window named Harrowmark"
geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+" x "+" y}'; }
placed() {
  local w h x y
  IFS='x+' read -r w h x y <<<"$(geometry "$(window_of_app)")"
  [ "$w" -eq 1440 ] && [ "$h" -eq 900 ] && [ "$x" -eq 240 ] && [ "$y" -ge 90 ] && [ "$y" -le 130 ]
}
hm_wait_for 60 placed || fail "first window at $(geometry "$(window_of_app)")"

# A connection a Windows program holds to a global address of this namespace.
hm_tcp_server 11.22.33.44 8080
wine "$work/tcp_client_probe.exe" 11.22.33.44 8080 2>>"$work/stderr" &
hm_pids+=($!)
log="$app/logs/connections-$(date -u +%Y%m%d).jsonl"
# Named by its program. Wine gives a socket's owning process only once that process holds the
# socket's own descriptor (from its first send or receive through it; the probe receives at
# once), and 0 before: a first sighting may be logged without an owner, and the connection is
# logged again, as another one, once it has its owner.
probe_path="$(winepath -w "$work/tcp_client_probe.exe" | tr -d '\r' | sed 's/\\/\\\\/g')"
new_line() {
  grep -F '"kind":"new"' "$log" 2>/dev/null | grep -F '"remote_addr":"11.22.33.44"' | grep -F '"remote_port":8080' |
    grep -iF "\"exe_path\":\"$probe_path\""
}
hm_wait_for 120 new_line >/dev/null ||
  fail "no new line naming the probe for 11.22.33.44:8080: $(cat "$log" 2>/dev/null)"
echo "logged: $(new_line | head -n1)"
echo "Windows session under Wine OK"
