#!/usr/bin/env bash
# scripts/dev-service.sh, the service that scripts/run.sh shares between its windows: two runs started together
# share one service, it stays while any of their windows runs and stops after the last, and a port held by
# another program is reported. Runs on a free port with a state folder of its own; `sleep` processes stand in
# for the windows. BUILD_DIR names the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dev="$root/scripts/dev-service.sh"
tmp=$(realpath "$(mktemp -d)")
export XDG_STATE_HOME="$tmp/state"
state="$XDG_STATE_HOME/secure-tollvane-dev-service"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
served_folders() {
  curl -s --max-time 5 --cacert "$state/service-ca.pem" "https://127.0.0.1:$port/control/state" |
    python3 -c 'import json, sys; print(" ".join(sorted(json.load(sys.stdin)["folders"])))'
}
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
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
  rm -rf "$tmp"
}
trap cleanup EXIT
window() { sleep 600 & stand_ins+=($!); }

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
check "both trust the same CA file" test "$(cat "$tmp/join-a")" = "$state/service-ca.pem" -a \
  "$(cat "$tmp/join-b")" = "$state/service-ca.pem"
check "one service started" test "$(grep -c '^TOLLVANE_TEST_SERVICE ' "$state/service.log")" = 1
check "it serves both data folders" test "$(served_folders)" = "$tmp/a $tmp/b"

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
window; d=${stand_ins[4]}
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
