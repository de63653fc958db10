#!/usr/bin/env bash
# scripts/dev-service.sh, the service that scripts/run.sh shares between its windows: two runs started together
# share one service, it stays while any of their windows runs and stops after the last, its files are the
# user's alone, a second HOME (or another user) finds the port taken, is told by whom and runs its own service on
# another port, and a port held by another program is reported. Runs on ports the kernel picks with state
# folders of its own; `sleep` processes stand in for the windows. BUILD_DIR names the build folder.
set -euo pipefail
# What the script makes must be private whatever the caller's umask.
umask 022
root=$(cd "$(dirname "$0")/../.." && pwd)
dev="$root/scripts/dev-service.sh"
tmp=$(realpath "$(mktemp -d)")
export XDG_STATE_HOME="$tmp/state"
state="$XDG_STATE_HOME/secure-tollvane-dev-service"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
port_b=$(free_port)
while [ "$port_b" = "$port" ]; do port_b=$(free_port); done
export TOLLVANE_DEV_SERVICE_PORT=$port
failures=0
stand_ins=()

check() {  # what command...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
healthy() { curl -s -o /dev/null --max-time 5 --cacert "$state/service-ca.pem" "https://127.0.0.1:$port/control/health"; }
# A control request to the service on PORT whose state folder is STATE, with the token from that folder.
control_of() {  # state port route curl-option...
  local state_dir=$1 on=$2 route=$3
  shift 3
  printf 'header = "Authorization: Bearer %s"\n' "$(<"$state_dir/control-token")" |
    curl -K - -s --max-time 5 --cacert "$state_dir/service-ca.pem" "$@" "https://127.0.0.1:$on$route"
}
served_folders() {
  control_of "$state" "$port" /control/state |
    python3 -c 'import json, sys; print(" ".join(sorted(json.load(sys.stdin)["folders"])))'
}
# The status and reply of a request that carries no token.
without_token() {
  curl -s --max-time 5 --cacert "$state/service-ca.pem" -w ' %{http_code}' "https://127.0.0.1:$port$1"
}
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/${1:-$port}") 2>/dev/null; }
# What a join printed for the window: its settings for the service on PORT whose state folder is STATE.
window_env() { printf '%s\n' "SECURE_TOLLVANE_CA_FILE=$2/service-ca.pem" \
  "SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE=https://127.0.0.1:$1" "SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE=127.0.0.1:$1"; }
# Folders not 0700 and files not 0600 under a folder (none when everything is the user's alone).
loose_modes() { find "$1" \( -type d ! -perm 700 \) -o \( -type f ! -perm 600 \) -printf '%m %p\n'; }
within() {  # seconds command...: true once the command succeeds, polled every 0.1 s
  local tries=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
cleanup() {
  for p in "${stand_ins[@]}"; do kill "$p" 2>/dev/null || true; done
  # The keeper sees no window left and stops the service within a second or two.
  within 10 port_free || echo "the service on $port did not stop" >&2
  within 10 port_free "$port_b" || echo "the service on $port_b did not stop" >&2
  rm -rf "$tmp"
}
trap cleanup EXIT
window() { sleep 600 & stand_ins+=($!); }
fails() { ! "$@"; }

window; a=${stand_ins[0]}
window; b=${stand_ins[1]}
mkdir -p "$tmp/a" "$tmp/b"

# Two runs at once, each with its data folder.
"$dev" join "$a" "$tmp/a" >"$tmp/join-a" 2>&1 &
join_a=$!
"$dev" join "$b" "$tmp/b" >"$tmp/join-b" 2>&1 &
join_b=$!
check "the first join succeeds" wait "$join_a"
check "the second join succeeds" wait "$join_b"
check "both windows get the same CA file, origin and release host" \
  test "$(cat "$tmp/join-a")" = "$(window_env "$port" "$state")" -a \
  "$(cat "$tmp/join-b")" = "$(window_env "$port" "$state")"
check "one service started" test "$(grep -c '^TOLLVANE_TEST_SERVICE ' "$state/service.log")" = 1
check "it serves both data folders" test "$(served_folders)" = "$tmp/a $tmp/b"
check "its folders are 0700 and its files 0600, the state folder's parent too" \
  test -z "$(loose_modes "$XDG_STATE_HOME")"
check "a control request without the token is refused" \
  test "$(without_token /control/state)" = '{"error":"unauthorized"} 401'
check "and health says only that it listens" test "$(without_token /control/health)" = '{"ok":true} 200'

# The window that started the service closes; the other one still uses it.
kill "$a"
"$dev" leave "$a"
sleep 2.5
check "the service stays for the open window" healthy

# The last window goes without saying so (its process died): the service stops.
kill "$b"
check "the service stops after the last window" within 10 port_free

# A later run starts it again on the same world.
window; c=${stand_ins[2]}
"$dev" join "$c" "$tmp/a" >"$tmp/join-c" 2>&1 || true
check "a later run starts it again" healthy
check "it still serves both data folders" test "$(served_folders)" = "$tmp/a $tmp/b"
kill "$c"
check "and stops again" within 10 port_free

# Two people on one machine, each with a HOME (and so a state folder) of their own. The second finds the
# first one's service on the port, is told whose it is, and runs one of their own on another port, to which
# their window is pointed; neither serves the other's data folder nor trusts the other's certificate.
as_home() {  # HOME command...
  local home=$1
  shift
  env -u XDG_STATE_HOME HOME="$home" "$@"
}
home_a=$tmp/home-a home_b=$tmp/home-b
state_a=$home_a/.local/state/secure-tollvane-dev-service state_b=$home_b/.local/state/secure-tollvane-dev-service
mkdir -p "$home_a/data" "$home_b/data"
# The second one's state folder as an older version of the script left it.
mkdir -p "$state_b"
chmod 755 "$state_b"
echo old >"$state_b/service.log"
chmod 644 "$state_b/service.log"
window; e=${stand_ins[-1]}
window; f=${stand_ins[-1]}
status=0
as_home "$home_a" "$dev" join "$e" "$home_a/data" >"$tmp/join-home-a" || status=$?
check "the first HOME's run starts its service" test "$status" = 0
status=0
as_home "$home_b" "$dev" join "$f" "$home_b/data" >"$tmp/join-home-b" 2>"$tmp/join-home-b.err" || status=$?
check "the second HOME's run on the same port ends with status 3" test "$status" = 3
check "its window is still pointed at the port it asked for (without a certificate)" \
  test "$(cat "$tmp/join-home-b")" = "$(window_env "$port" "$state_b" | tail -n +2)"
told="127.0.0.1:$port is held by a calling service for tests of yours whose state folder is not $state_b"
told+=" (started with another HOME or XDG_STATE_HOME); this run cannot serve its data folder ($home_b/data) from it."
check "and is told whose service holds the port and that it cannot serve its data folder" \
  grep -qF "$told" "$tmp/join-home-b.err"
check "and what to do" grep -qF "TOLLVANE_DEV_SERVICE_PORT=$((port + 1)) scripts/run.sh" "$tmp/join-home-b.err"
status=0
TOLLVANE_DEV_SERVICE_PORT=$port_b as_home "$home_b" "$dev" join "$f" "$home_b/data" >"$tmp/join-home-b" || status=$?
check "with a port of its own the second HOME starts its own service" test "$status" = 0
check "and its window is pointed at it" test "$(cat "$tmp/join-home-b")" = "$(window_env "$port_b" "$state_b")"
check "the first HOME's window keeps its own" test "$(cat "$tmp/join-home-a")" = "$(window_env "$port" "$state_a")"
# Each window's settings, as scripts/run.sh exports them, reach its own service only.
folders_of() {  # JOIN_OUTPUT STATE: the folders served where the window's settings point, with STATE's token
  (
    while IFS= read -r setting; do export "${setting?}"; done <"$1"
    printf 'header = "Authorization: Bearer %s"\n' "$(<"$2/control-token")" |
      curl -K - -sf --max-time 5 --cacert "$SECURE_TOLLVANE_CA_FILE" \
        "$SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE/control/state"
  ) | python3 -c 'import json, sys; print(" ".join(json.load(sys.stdin)["folders"]))' 2>/dev/null
}
check "each service serves its HOME's data folder only" \
  test "$(folders_of "$tmp/join-home-a" "$state_a")" = "$home_a/data" -a \
  "$(folders_of "$tmp/join-home-b" "$state_b")" = "$home_b/data"
check "neither takes the other's control token" \
  test -z "$(folders_of "$tmp/join-home-a" "$state_b")" -a -z "$(folders_of "$tmp/join-home-b" "$state_a")"
check "neither trusts the other's certificate" \
  fails curl -s -o /dev/null --max-time 5 --cacert "$state_b/service-ca.pem" "https://127.0.0.1:$port/control/health"
check "the older state folder is made private" test -z "$(loose_modes "$home_b/.local/state")"
check "and the new one is private from the start" test -z "$(loose_modes "$home_a/.local/state")"
kill "$e" "$f"
check "the first HOME's service stops after its window" within 10 port_free
check "and the second HOME's after its own" within 10 port_free "$port_b"

# Another user's service on the port (shown where this test may start a process as another user).
exe=$(cd "$root" && realpath "${BUILD_DIR:-build}/tests/service/tollvane-test-service")
as_nobody() { TMPDIR=/tmp setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && as_nobody test -x "$exe"; then
  as_nobody "$exe" --port "$port_b" </dev/null >"$tmp/nobody-service" 2>&1 &
  nobody_service=$!
  stand_ins+=("$nobody_service")
  check "a service of user nobody starts" within 10 grep -q '^TOLLVANE_TEST_SERVICE ' "$tmp/nobody-service"
  window; g=${stand_ins[-1]}
  status=0
  TOLLVANE_DEV_SERVICE_PORT=$port_b as_home "$home_a" "$dev" join "$g" "$home_a/data" >"$tmp/join-nobody" 2>&1 ||
    status=$?
  check "a port held by another user's service ends the join with status 3" test "$status" = 3
  told="127.0.0.1:$port_b is held by the calling service for tests of another user (nobody);"
  told+=" this run cannot serve its data folder ($home_a/data) from it."
  check "and names that user" grep -qF "$told" "$tmp/join-nobody"
  kill "$nobody_service"
  check "that service stops" within 10 port_free "$port_b"
else
  echo "skipped: another user's service (needs root, setpriv and a build folder user nobody can reach)"
fi

# Another program holds the port.
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
time.sleep(60)' "$port" >"$tmp/listener" &
listener=$!
stand_ins+=("$listener")
check "another program listens on the port" within 5 grep -q listening "$tmp/listener"
window; d=${stand_ins[-1]}
status=0
"$dev" join "$d" "$tmp/a" >"$tmp/join-taken" 2>&1 || status=$?
check "a taken port ends the join with status 3" test "$status" = 3
check "and says so" grep -q "something else listens on 127.0.0.1:$port" "$tmp/join-taken"
kill "$listener"
wait "$listener" 2>/dev/null || true

check "a PID that runs nothing is refused" test "$("$dev" join 999999999 "$tmp/a" 2>&1; echo "status=$?")" = \
  "$(printf 'dev-service: no process 999999999 runs\nstatus=2')"

echo "dev-service: $failures failed"
[ "$failures" -eq 0 ]
