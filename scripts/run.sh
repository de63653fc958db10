#!/usr/bin/env bash
# Installs what the project needs, builds the application and the calling service for tests, and starts the
# application (arguments are passed on). A development build talks to the calling service for tests on loopback
# (https://127.0.0.1:8443). When that is the built-in origin and nothing overrides it, this run joins the service
# that scripts/dev-service.sh shares between the windows started this way (starting it when none runs) and
# gives the window its certificate; the service stops when the last of those windows closes.
# TOLLVANE_DEV_SERVICE_PORT=N moves that service to 127.0.0.1:N and points the window at it (a second person on
# this machine, whose service cannot share 8443 with the first one's).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
# Only what this run starts; scripts/test.sh builds the rest in the same folder.
targets="secure-tollvane tollvane-test-service"
grep -qx 'SECURE_TOLLVANE_TESTS:BOOL=OFF' "$build_dir/CMakeCache.txt" 2>/dev/null && targets=secure-tollvane
BUILD_TARGETS=$targets scripts/build.sh
exe="$build_dir/src/secure-tollvane"
service="$build_dir/tests/service/tollvane-test-service"

origin=$(sed -n 's/^SECURE_TOLLVANE_SERVICE_ORIGIN:STRING=//p' "$build_dir/CMakeCache.txt")
if [ "$origin" != "https://127.0.0.1:8443" ] || [ -n "${SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE:-}" ] ||
  [ ! -x "$service" ]; then
  exec "$exe" "$@"
fi

if [ -n "${TOLLVANE_DEV_SERVICE_PORT:-}" ] &&
  ! grep -qx 'SECURE_TOLLVANE_DEV_OVERRIDES:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  echo "run.sh: TOLLVANE_DEV_SERVICE_PORT needs a build with SECURE_TOLLVANE_DEV_OVERRIDES=ON" >&2
  exit 2
fi
data=${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}
mkdir -p "$data"
status=0
window_env=$(scripts/dev-service.sh join $$ "$data") || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 3 ] || exit "$status"
# What the window needs to reach the service (with status 3 only where it is, without a certificate).
while IFS= read -r setting; do
  if [ -n "$setting" ]; then export "${setting?}"; fi
done <<<"$window_env"
if [ "$status" -eq 3 ]; then
  echo "run.sh: starting without the calling service for tests" >&2
  exec "$exe" "$@"
fi
trap 'scripts/dev-service.sh leave $$' EXIT
"$exe" "$@" || status=$?
exit $status
