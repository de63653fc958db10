#!/usr/bin/env bash
# The calling service for tests (tests/service) as scripts/run.sh shares it between the windows it starts: one
# service for the user on 127.0.0.1:8443, keeping its world in
# ${XDG_STATE_HOME:-~/.local/state}/secure-tollvane-dev-service, for as long as any of those windows runs.
#
#   dev-service.sh join PID DATA_FOLDER  registers the window run by process PID, serves DATA_FOLDER (starting
#                                        the service when none answers) and prints what the window needs as
#                                        NAME=VALUE lines (the CA file to trust, the origin and the release
#                                        host); ends with status 3, printing the origin and the release host
#                                        only, when something else listens on the port (another user's calling
#                                        service, or one with another state folder)
#   dev-service.sh leave PID             the window of PID has closed; once no registered window runs, the
#                                        service stops (a window whose process died without leaving counts
#                                        as closed)
#
# One lock (the file "lock" in the state folder) orders every join, and the check that stops the service, so
# two runs started together share one service and none joins a service that is stopping.
# TOLLVANE_DEV_SERVICE_PORT replaces the port (a second person on this machine, or a test); BUILD_DIR names the
# build folder. The world holds pairing codes and names: everything here is made readable by this user only, and
# the service answers /control/ requests (but health) only with the token it writes to "control-token" here.
set -euo pipefail
umask 077
cd "$(dirname "$0")/.."
port=${TOLLVANE_DEV_SERVICE_PORT:-8443}
if ! [[ $port =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt 65535 ]; then
  echo "dev-service: TOLLVANE_DEV_SERVICE_PORT must be a port number from 1 to 65535, not \"$port\"" >&2
  exit 2
fi
service="${BUILD_DIR:-build}/tests/service/tollvane-test-service"
state=${XDG_STATE_HOME:-$HOME/.local/state}/secure-tollvane-dev-service
windows="$state/windows"
ca="$state/service-ca.pem"
log="$state/service.log"

# The start time of a process (a field of /proc/PID/stat), so a new process that got an old PID is no window.
started_at() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  set -- ${stat##*) }
  echo "${20}"
}

# How many registered windows still run; the files of the others are removed.
running_windows() {
  local count=0 entry pid
  for entry in "$windows"/*; do
    [ -e "$entry" ] || continue
    pid=${entry##*/}
    if [ "$(started_at "$pid" || true)" = "$(cat "$entry")" ]; then
      count=$((count + 1))
    else
      rm -f "$entry"
    fi
  done
  echo "$count"
}

answers() {
  [ -f "$ca" ] && curl -s -o /dev/null --max-time 5 --cacert "$ca" "https://127.0.0.1:$port/control/health"
}

control() {  # route curl-option...: a control request to the service of this state folder
  local route=$1
  shift
  # The token reaches curl on its standard input, never on a command line (which every user can read).
  printf 'header = "Authorization: Bearer %s"\n' "$(<"$state/control-token")" |
    curl -K - --cacert "$ca" "$@" "https://127.0.0.1:$port$route"
}

# The user id of the socket listening on 127.0.0.1:$port (or on every address), from the kernel's table.
listener_uid() {
  local hex
  hex=$(printf '%04X' "$port")
  awk -v a="0100007F:$hex" -v any="00000000:$hex" \
    '($2 == a || $2 == any) && $4 == "0A" { print $8; exit }' /proc/net/tcp
}

# Says what holds the port when it is not the service of this state folder, and what to do.
say_who_listens() {
  local data=$1 uid what
  if curl -sk -o - --max-time 5 "https://127.0.0.1:$port/control/health" 2>/dev/null | grep -q '"ok":true'; then
    uid=$(listener_uid)
    if [ -n "$uid" ] && [ "$uid" != "$(id -u)" ]; then
      what="the calling service for tests of another user ($(id -nu "$uid" 2>/dev/null || echo "uid $uid"))"
    else
      what="a calling service for tests of yours whose state folder is not $state"
      what+=" (started with another HOME or XDG_STATE_HOME)"
    fi
    echo "dev-service: 127.0.0.1:$port is held by $what; this run cannot serve its data folder ($data) from it." >&2
  else
    echo "dev-service: something else listens on 127.0.0.1:$port" >&2
  fi
  echo "dev-service: to run a calling service of your own on another port, joined by every window you start" \
    "with the same setting: TOLLVANE_DEV_SERVICE_PORT=$((port + 1)) scripts/run.sh (any free port)" >&2
}

lock() {
  exec 9>"$state/lock"
  flock 9
}

join() {
  local pid=$1 data
  data=$(realpath -m "$2")
  if ! started_at "$pid" >/dev/null; then
    echo "dev-service: no process $pid runs" >&2
    return 2
  fi
  mkdir -p "$windows"
  # Folders and files left readable to others by an older version of this script.
  chmod -R go= "$state"
  lock
  if answers; then
    local folder
    folder=$(printf '%s' "$data" | sed 's/\\/\\\\/g; s/"/\\"/g')
    if ! control /control/serve -sf -o /dev/null --max-time 5 -X POST -H 'Content-Type: application/json' \
      --data "{\"folder\":\"$folder\"}"; then
      echo "dev-service: the calling service on 127.0.0.1:$port did not take $data" >&2
      return 1
    fi
  elif (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    say_who_listens "$data"
    service_address
    return 3
  else
    if [ ! -x "$service" ]; then
      echo "dev-service: $service is not built" >&2
      return 1
    fi
    : >"$log"
    # The keeper is the service's parent (the service ends with its parent); in a session of its own, so that
    # closing this run's terminal leaves it to the other windows.
    setsid "$PWD/scripts/dev-service.sh" keep "$data" 9>&- </dev/null >/dev/null 2>&1 &
    local keeper=$! started=
    for _ in $(seq 1 200); do
      if grep -q '^TOLLVANE_TEST_SERVICE ' "$log" 2>/dev/null; then
        started=1
        break
      fi
      kill -0 "$keeper" 2>/dev/null || break
      sleep 0.05
    done
    if [ -z "$started" ]; then
      echo "dev-service: the calling service did not start:" >&2
      cat "$log" >&2
      return 1
    fi
  fi
  started_at "$pid" >"$windows/$pid"
  echo "SECURE_TOLLVANE_CA_FILE=$ca"
  service_address
}

# Where the window finds the service (also its release feed).
service_address() {
  echo "SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE=https://127.0.0.1:$port"
  echo "SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE=127.0.0.1:$port"
}

# Runs the service until no registered window runs any more (checked every second, under the lock).
keep() {
  "$service" --port "$port" --state-dir "$state" --data-folder "$1" >>"$log" 2>&1 &
  local service_pid=$!
  while kill -0 "$service_pid" 2>/dev/null; do
    sleep 1
    lock
    if [ "$(running_windows)" -eq 0 ]; then
      # Stopped while the lock is held: a run that joins next finds the port free and starts a new service.
      kill -TERM "$service_pid" 2>/dev/null || true
      # A client that still holds a kept-alive connection would delay the stop by up to a minute.
      for _ in $(seq 1 50); do
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$service_pid" 2>/dev/null || true
      wait "$service_pid" || true
      return 0
    fi
    flock -u 9
  done
}

usage() {
  echo "usage: dev-service.sh join PID DATA_FOLDER | leave PID" >&2
  exit 2
}
[ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ || $1 == keep ]] || usage
case "$1:$#" in
  join:3) join "$2" "$3" ;;
  leave:2) rm -f "$windows/$2" ;;
  keep:2) keep "$2" ;;
  *) usage ;;
esac
