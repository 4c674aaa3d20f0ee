# Source before common.bash: a private session bus with the stand-in desktop (a notification
# area watcher and a notification server that log every call), unless "--no-watcher" is given
# to hm_start_desktop. The script re-runs itself under its own bus first.
if [ -z "${HM_IN_BUS:-}" ]; then
  HM_IN_BUS=1 exec dbus-run-session --config-file="$(dirname "${BASH_SOURCE[0]}")/../../desktop/session-bus.conf" \
    -- bash "$0" "$@"
fi
hm_standin="$(dirname "${BASH_SOURCE[0]}")/../../desktop/desktop_standin.py"

# Starts the stand-in desktop; its calls are logged to $work/desktop.log.
hm_start_desktop() {
  /usr/bin/python3 "$hm_standin" serve --log "$work/desktop.log" --ready "$work/desktop.ready" "$@" &
  hm_pids+=($!)
  hm_wait_for 60 test -s "$work/desktop.ready" || fail "the stand-in desktop did not start"
}

# Acts as the desktop on the icon: menu, click ID..., activate (prints JSON).
hm_desktop() { /usr/bin/python3 "$hm_standin" "$@"; }

# The labels of the tray menu, one per line, "(disabled)" after a disabled one.
hm_menu_labels() {
  hm_desktop menu | python3 -c '
import json, sys
for item in json.load(sys.stdin)["items"]:
    if item.get("type") == "separator":
        continue
    print(item["label"] + ("" if item.get("enabled", True) else " (disabled)"))'
}
