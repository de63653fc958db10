#!/usr/bin/env bash
# Installs what the project needs, builds it and starts the application (arguments are passed on).
# A development build talks to the calling service for tests on loopback (https://127.0.0.1:8443). When that is
# the built-in origin, nothing overrides it and nothing answers there, this script starts tests/service on it for
# as long as the application runs, serving this data folder; when one already answers (another installation's
# run), this data folder is added to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build_dir=${BUILD_DIR:-build}
exe="$build_dir/src/secure-tollvane"
service="$build_dir/tests/service/tollvane-test-service"

origin=$(sed -n 's/^SECURE_TOLLVANE_SERVICE_ORIGIN:STRING=//p' "$build_dir/CMakeCache.txt")
if [ "$origin" != "https://127.0.0.1:8443" ] || [ -n "${SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE:-}" ] ||
  [ ! -x "$service" ]; then
  exec "$exe" "$@"
fi

data=${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}
mkdir -p "$data"
# Shared by every installation of this user, so a second run finds the certificate of the first.
state="${TMPDIR:-/tmp}/secure-tollvane-dev-service-$(id -u)"
mkdir -p "$state"
chmod 700 "$state"
ca="$state/service-ca.pem"

answers() { curl -s -o /dev/null --max-time 2 --cacert "$ca" https://127.0.0.1:8443/control/health; }

service_pid=
if [ -f "$ca" ] && answers; then
  curl -s -o /dev/null --max-time 5 --cacert "$ca" -X POST -H 'Content-Type: application/json' \
    --data "$(printf '{"folder":"%s"}' "$data")" https://127.0.0.1:8443/control/serve
elif (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; then
  echo "run.sh: something else listens on 127.0.0.1:8443; starting without the test service" >&2
  exec "$exe" "$@"
else
  log="$state/service.log"
  "$service" --port 8443 --state-dir "$state" --data-folder "$data" >"$log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^TOLLVANE_TEST_SERVICE ' "$log" 2>/dev/null && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null' EXIT
fi

export SECURE_TOLLVANE_CA_FILE="$ca"
status=0
"$exe" "$@" || status=$?
exit $status
