#!/usr/bin/env bash
# A sound server with the test devices of scripts/pulse-fixture.sh for the whole run (PULSE_SERVER points at it).
# Tests that measure audio start a private server of their own, so parallel tests never share devices.
set -uo pipefail
fixture=$(cd "$(dirname "$0")/.." && pwd)/pulse-fixture.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/tollvane-pulse-XXXXXX")
if ! "$fixture" start "$dir"; then
  echo "20-pulseaudio: the sound server did not start" >&2
  rm -rf "$dir"
  exit 1
fi
export PULSE_SERVER=unix:$dir/run/pa.sock
"$@"
status=$?
"$fixture" stop "$dir"
rm -rf "$dir"
exit $status
