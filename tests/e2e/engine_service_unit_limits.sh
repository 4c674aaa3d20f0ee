#!/usr/bin/env bash
# The engine service as its systemd unit runs it, without systemd: in a mount namespace of its own
# with a private /tmp and /var/tmp and /home as the unit's ProtectHome says, the capability
# bounding set the unit file names, no new privileges, and its MemoryMax and TasksMax as limits of
# cgroups of its own (all read from the unit file). A
# member's window (nobody with the group) blocks three programs the service cannot look at
# itself: one in a 0700 folder of the window's user under /home, one in /tmp and one in
# /var/tmp. Each is refused while another copy connects, and each is still refused after an
# update renames a new file over it. An app id the service did not make is refused at the add.
# A persistent rule for a program replaced while the window ran still refuses it after the
# window has ended and the service has restarted, which takes its table back so that no other
# program may delete it. The programs that name each drop's sender
# load under the unit's rights.
set -euo pipefail
source "$(dirname "$0")/lib/netns.bash"
source "$(dirname "$0")/lib/common.bash" "$1"
probe="$(dirname "$hm_exe_source")/../tests/engine_client_probe"
[ -x "$probe" ] || { echo "SKIP: $probe is not built"; exit 77; }
hm_use_real_engine
hm_confine_like_unit
hm_start_xvfb
# What runs here comes from the test's folder, which stays in sight: the checkout may be under
# /home, /tmp or /var/tmp, which the test and the service hide.
exe="$(hm_install)"
cp "$probe" "$work/engine_client_probe"
probe="$work/engine_client_probe"

# A /home of the test's own, with a folder of the window's user only it may enter.
mount -t tmpfs -o mode=0755 tmpfs /home
mkdir -m 0700 /home/hm-user
chown 65534:65534 /home/hm-user
tmp_dir="$(mktemp -d /tmp/hm-unit.XXXXXX)"
var_tmp_dir="$(mktemp -d /var/tmp/hm-unit.XXXXXX)"
chmod 0755 "$tmp_dir" "$var_tmp_dir"
trap 'rm -rf "$tmp_dir" "$var_tmp_dir"; hm_cleanup' EXIT

hm_stop_engine
hm_start_confined_engine

app="$(dirname "$exe")"
diag="$app/wfp-diag.log"
bash_exe="$(readlink -f "$(command -v bash)")"
mkdir "$app/allowed"
allowed="$app/allowed/bash"
programs=(/home/hm-user/prog "$tmp_dir/prog" "$var_tmp_dir/prog")
for program in "$allowed" "${programs[@]}"; do cp "$bash_exe" "$program"; done
chown 65534:65534 /home/hm-user/prog
python3 - "$app/blocklist.json" "${programs[@]}" <<'PY'
import json, sys
json.dump({"countries": [], "asns": [], "feeds": [], "allowed_apps": [], "watch_next_id": 0,
           "blocked_apps": [{"exe_path": p, "exceptions_cc": [], "exceptions_asn": [], "kind": "Exe"}
                            for p in sys.argv[2:]]},
          open(sys.argv[1], "w"))
PY
chown -R 65534:65534 "$app"
hm_tcp_server 11.22.33.44 8080

# 0 when program $1 makes a TCP connection (in the program itself), 1 when it is refused.
connects() { timeout 20 "$1" -c 'exec 3<>/dev/tcp/11.22.33.44/8080' 2>/dev/null; }
refused() { ! connects "$1"; }
# Replaces program $1 as an update does: a new file renamed over it.
replace() {
  cp "$bash_exe" "$1.new"
  chown --reference="$1" "$1.new"
  mv -f "$1.new" "$1"
}

hm_start_as member "$exe" --hidden-test
hm_wait_for 60 hm_applies_at_least "$app" 1 || fail "no apply: $(cat "$diag" 2>/dev/null)"
grep -q 'engine: nftables, through the engine service' "$diag" || fail "not the service: $(cat "$diag")"
connects "$allowed" || fail "the copy that is not blocked was refused"
for program in "${programs[@]}"; do
  refused "$program" || fail "$program connected: $(cat "$work/engine.log")"
done
for program in "${programs[@]}"; do
  replace "$program"
  hm_wait_for 120 refused "$program" || fail "$program connected after an update replaced it"
done
connects "$allowed" || fail "the copy that is not blocked was refused after the updates"

# An app id the service did not make, from a member's client.
answer="$(setpriv --reuid=65534 --regid=65534 --groups="$hm_group_id" -- "$probe" "$HARROWMARK_ENGINE_SOCKET" \
  "$allowed" 2>&1)" || fail "the probe client: $answer"
[ "$answer" = "made 0x00000000/0x00000000 other-inode 0x00000005/- zero-key 0x00000005/- other-user 0x00000005/-" ] ||
  fail "forged app ids: $answer"
grep -q 'filter refused (0x00000005): its app id for .* was not made by this engine' "$work/engine.log" ||
  fail "no line for the forged app id: $(cat "$work/engine.log")"

# Persistent: a program replaced while the window runs is still refused after the window and a
# restart of the service, which cannot look at it itself.
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true
hm_write_config "$app" 'config["persistent_rules"] = True'
chown 65534:65534 "$app/config.json"
hm_start_as member "$exe" --hidden-test
persistent_applied() { [ "$(awk '/worker start, mode=Persistent/ {n = 0; p = 1} /apply ok/ {n++} END {print p * n}' "$diag")" -ge 1 ]; }
hm_wait_for 60 persistent_applied || fail "no persistent apply: $(cat "$diag")"
replace "$tmp_dir/prog"
hm_wait_for 120 refused "$tmp_dir/prog" || fail "the replaced program connected in persistent mode"
kill "$hm_app_pid"
wait "$hm_app_pid" 2>/dev/null || true
hm_stop_engine
hm_start_confined_engine
for program in "${programs[@]}"; do
  refused "$program" || fail "$program connected after the service restarted: $(cat "$work/engine.log")"
done
connects "$allowed" || fail "the copy that is not blocked was refused after the restart"
# The restarted service took its table back: no other program may delete it.
nft delete table inet harrowmark 2>/dev/null && fail "another program deleted the restarted service's table"

"$exe" --remove-all-rules 2>"$work/remove.txt"
grep -Eq 'removed [1-9][0-9]* persistent WFP filters$' "$work/remove.txt" || fail "remove: $(cat "$work/remove.txt")"
for program in "${programs[@]}"; do
  hm_wait_for 120 connects "$program" || fail "$program was refused after --remove-all-rules"
done
hm_stop_engine
echo "engine service under its unit's limits OK"
