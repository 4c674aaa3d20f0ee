# Shared by the end-to-end scripts: a fresh data folder with a copy of the program, a private
# X server, and the clean-up of everything started. Source it with the program's path as $1.

hm_exe_source="$1"
hm_lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Debian's python3, which the machine's set-up installs: a version manager's shim found first
# in PATH can take a second to start on a loaded machine, and the waits call it often.
export PATH="/usr/bin:$PATH"
work="$(mktemp -d)"
hm_pids=()
hm_limit_cgroups=()
# Persistent filters of the stand-in engine stay in this run's own folder.
export XDG_STATE_HOME="$work/state"
export XDG_CONFIG_HOME="$work/xdg-config"
# The program never filters this machine from a test: it runs the stand-in engine unless the
# script confined the real one (hm_use_real_engine in netns.bash).
export HARROWMARK_ENGINE=stand-in
# No desktop bus unless the script runs under its own: the program then runs without a tray.
[ -n "${HM_IN_BUS:-}" ] || unset DBUS_SESSION_BUS_ADDRESS

hm_cleanup() {
  local left=false
  for pid in "${hm_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hm_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The service's own cgroups, once what was in them has ended.
  local cgroup
  for cgroup in "${hm_limit_cgroups[@]}"; do hm_remove_cgroup "$cgroup" || left=true; done
  if [ -n "${hm_cgroup:-}" ] && [ -d "$hm_cgroup" ]; then
    echo $$ >"$(dirname "$hm_cgroup")/cgroup.procs" 2>/dev/null || true
    hm_remove_cgroup "$hm_cgroup" || left=true
  fi
  rm -rf "$work"
  # The script's own status stands, unless its cgroup would have stayed.
  if "$left"; then exit 1; fi
}
trap hm_cleanup EXIT

# Removes the test cgroup $1 once its processes have left it: one that was waited for may still
# be leaving. What is still there after a minute is named, killed and removed, and the script
# fails.
hm_remove_cgroup() {
  local cgroup="$1" deadline=$((SECONDS + 60))
  until rmdir "$cgroup" 2>/dev/null; do
    [ -d "$cgroup" ] || return 0
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "FAIL: the test cgroup $cgroup still held processes a minute after the test:" \
        "$(tr '\n' ' ' <"$cgroup/cgroup.procs")" >&2
      echo 1 >"$cgroup/cgroup.kill" 2>/dev/null || xargs -r kill -9 <"$cgroup/cgroup.procs" 2>/dev/null || true
      deadline=$((SECONDS + 10))
      until rmdir "$cgroup" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "FAIL: the test cgroup $cgroup could not be removed" >&2; break; }
        sleep 0.1
      done
      return 1
    fi
    sleep 0.1
  done
}

# Says what failed, with the program's own reports, and ends the script.
fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$work/stderr" "$work/engine.log" "$work"/*/wfp-diag.log "$work"/*/startup.log; do
    [ -s "$log" ] && { echo "--- ${log#"$work"/}" >&2; tail -n 20 "$log" >&2; }
  done
  # What the processes started here are doing, and whether the X server takes new clients.
  if [ "${#hm_pids[@]}" -gt 0 ]; then
    echo "--- processes started here" >&2
    ps -o pid,stat,wchan:24,time,args -p "$(IFS=,; echo "${hm_pids[*]}")" 2>/dev/null | cut -c1-120 >&2
  fi
  if [ -n "${DISPLAY:-}" ]; then
    timeout 10 xdpyinfo >/dev/null 2>&1 && echo "--- X server $DISPLAY answers" >&2 ||
      echo "--- X server $DISPLAY takes no new client" >&2
  fi
  # Where a program that should have got on is waiting.
  if [ -n "${hm_app_pid:-}" ] && kill -0 "$hm_app_pid" 2>/dev/null && command -v gdb >/dev/null; then
    echo "--- threads of the program" >&2
    timeout 30 gdb -p "$hm_app_pid" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E '^(#|Thread)' >&2
  fi
  exit 1
}
# Told to end (the test's time is up): what was started here goes, and so does the folder.
trap 'echo "FAIL: the test did not end within its time" >&2; exit 1' TERM

# A copy of the program in its own data folder (default "$work/app"); prints the copy's path.
hm_install() {
  local folder="${1:-$work/app}"
  mkdir -p "$folder"
  cp "$hm_exe_source" "$folder/harrowmark"
  echo "$folder/harrowmark"
}

# Starts a private X server with one screen of $1 (default 1920x1080) and points DISPLAY at it;
# further arguments go to the server. The server picks a free display number itself, so scripts
# running side by side never collide. It never resets: a reset when its last client leaves (a
# program ended before the next one starts) kept the next program from connecting for a minute
# on a loaded machine, and would drop the resources a script set.
# A server that ends before it gives its number (seen once in many runs at load 25) is started
# again, twice at most; its own words go to $work/xvfb.log and into the failure.
hm_start_xvfb() {
  local fifo="$work/displayfd" size="${1:-1920x1080}"
  shift || true
  local attempt number
  for attempt in 1 2 3; do
    rm -f "$fifo"
    mkfifo "$fifo"
    echo "--- Xvfb, start $attempt" >>"$work/xvfb.log"
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset "$@" 3>"$fifo" 2>>"$work/xvfb.log" &
    hm_pids+=($!)
    if read -r number <"$fifo"; then
      export DISPLAY=":$number"
      return
    fi
  done
  fail "Xvfb did not start: $(grep -v '^$' "$work/xvfb.log" | tail -20)"
}

# Starts the program in the background with the given arguments; its pid is in $hm_app_pid.
hm_start() {
  local exe="$1"
  shift
  "$exe" "$@" 2>>"$work/stderr" &
  hm_app_pid=$!
  hm_pids+=("$hm_app_pid")
}

# Waits up to $1 seconds for a command to succeed. The scripts give 120 s to what takes a second
# on an idle machine: at load 30 a window took over 30 s to appear.
hm_wait_for() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Ids of the viewable top-level windows (and one level down) of a process.
hm_viewable_windows_of() {
  local pid="$1" id
  for id in $(xwininfo -root -children 2>/dev/null | awk '/^ +0x/ {print $1}'); do
    if xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" &&
      xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable"; then
      echo "$id"
    fi
  done
}

# The default config.json with the given changes, written into the data folder of $1:
# hm_write_config FOLDER 'config["baseline"]["mode"] = "Learning"' ...
hm_write_config() {
  local folder="$1"
  shift
  python3 - "$hm_fixtures/default-config.json" "$folder/config.json" "$@" <<'PY'
import datetime, json, sys
config = json.load(open(sys.argv[1]))
def rfc3339(seconds_from_now):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")
for change in sys.argv[3:]:
    exec(change)
json.dump(config, open(sys.argv[2], "w"), indent=2)
PY
}

hm_fixtures="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../fixtures" && pwd)"

# True once wfp-diag.log in folder $1 holds at least $2 successful applies.
hm_applies_at_least() {
  local count
  count="$(grep -c 'apply ok' "$1/wfp-diag.log" 2>/dev/null)" || true
  [ "${count:-0}" -ge "$2" ]
}

# The GUI state saves of the program in folder $1 so far (one every 3 s while it runs).
hm_saves_of() {
  local count
  count="$(wc -l 2>/dev/null <"$1/hide-diag.log")" || true
  echo "${count:-0}"
}

# Waits until the program in folder $1 has saved its GUI state $2 more times: a check that
# nothing happens lets it run on for that long, however slowly a loaded machine runs it.
hm_wait_saves() {
  local folder="$1" target=$(($(hm_saves_of "$1") + $2))
  hm_saves_reached() { [ "$(hm_saves_of "$folder")" -ge "$target" ]; }
  hm_wait_for 60 hm_saves_reached || fail "the program saved its GUI state $(hm_saves_of "$folder") times"
}

# Waits for the program started last to end; its exit code is in $hm_app_code.
hm_wait_app() {
  hm_app_code=0
  wait "$hm_app_pid" || hm_app_code=$?
}

# The program's first viewable window, and whether it has one.
hm_window_of_app() { hm_viewable_windows_of "$hm_app_pid" | head -n1; }
hm_has_window() { [ -n "$(hm_window_of_app)" ]; }

# Pointer clicks, drawn frames and small captures of the screen (see the file).
hm_x_window() { python3 "$hm_lib/x_window.py" "$@"; }

# Waits until window $1 shows a drawn frame: before its first frame it is black, after it the
# top-left corner has the window's fill.
hm_wait_drawn() {
  local win="$1"
  hm_window_drawn() { [ "$(hm_x_window pixel "$win" 4 4 2>/dev/null)" = "21 27 34" ]; }
  hm_wait_for 60 hm_window_drawn || fail "the window shows no frame"
}
