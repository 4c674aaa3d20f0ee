# The engine service's process where systemd does not run it, for tools/install-engine-service
# and tools/remove-engine-service (sourced; they run as root). The pid file holds the service's
# pid and its start time (as /proc/PID/stat gives it), so that a pid the system has given to
# another process since is never taken for the service's.
service_pidfile=/run/harrowmark/engine.pid
service_program=/usr/local/libexec/harrowmark-engine

# The start time of process $1, in clock ticks after boot; fails when there is no such process.
process_start_time() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  # The fields after the command name, which may hold spaces and brackets itself.
  stat="${stat##*) }"
  # shellcheck disable=SC2086 # split into the fields on purpose
  set -- $stat
  echo "${20}"
}

# Writes the pid file for the service just started as process $1.
write_service_pidfile() {
  local start
  start="$(process_start_time "$1")" || start=
  echo "$1 $start" >"$service_pidfile"
}

# The pid of the service's running process as the pid file names it; fails when the file names
# none, or a process that is not the one it was written for (a pid file of an older install
# names the pid alone: it counts only while that process runs the service's program).
service_pid() {
  local pid start exe
  read -r pid start <"$service_pidfile" 2>/dev/null || return 1
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 1
  if [ -n "$start" ]; then
    [ "$(process_start_time "$pid")" = "$start" ] || return 1
  else
    exe="$(readlink "/proc/$pid/exe" 2>/dev/null)" || return 1
    [ "$exe" = "$service_program" ] || [ "$exe" = "$service_program (deleted)" ] || return 1
  fi
  echo "$pid"
}

# Ends the service's process, if it runs, and waits up to $1 seconds for it; fails when it is
# still there.
stop_service_process() {
  local pid
  pid="$(service_pid)" || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq $(($1 * 10))); do
    [ "$(service_pid)" = "$pid" ] || return 0
    sleep 0.1
  done
  return 1
}
