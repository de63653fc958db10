#!/usr/bin/env bash
# Writes PNG pictures of the application's windows into build/screenshots/ (override with OUT) for a person to
# look at. Each file of scripts/screenshots.d/ photographs one window; it is run with OUT, EXE (the built
# executable) and DISPLAY set, and the test services of scripts/services/ around it.
# The windows appear on the private display of scripts/services/30-display.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -x "$build_dir/src/secure-tollvane" ] || scripts/build.sh
export OUT=${OUT:-$PWD/$build_dir/screenshots}
export EXE=$PWD/$build_dir/src/secure-tollvane
export BUILD_DIR=$PWD/$build_dir
mkdir -p "$OUT"
run_parts() {
  local status=0
  for part in scripts/screenshots.d/*.sh; do
    [ -e "$part" ] || continue
    echo "screenshots: $part"
    bash "$part" || { echo "screenshots: $part failed" >&2; status=1; }
  done
  return $status
}
export -f run_parts
scripts/with-test-services.sh bash -c run_parts
ls -1 "$OUT"
