#!/usr/bin/env bash
# A private X display (Xvfb) for the whole run: DISPLAY points at it. Its number is the first free one, which
# Xvfb itself picks and reports once it accepts connections (-displayfd), so two runs never race for a number.
# -noreset: by default the server resets whenever its last client leaves, and a client connecting during the reset
# is refused ("Connection reset by peer"); between two steps of a test nobody may be connected.
set -uo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/tollvane-display-XXXXXX")
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$dir/number" </dev/null >"$dir/xvfb.log" 2>&1 &
xvfb=$!
number=
for _ in $(seq 1 200); do
  number=$(tr -dc 0-9 <"$dir/number")
  [ -n "$number" ] && [ -S "/tmp/.X11-unix/X$number" ] && break
  number=
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$number" ]; then
  echo "30-display: the X display did not start" >&2
  cat "$dir/xvfb.log" >&2
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
  exit 1
fi
export DISPLAY=:$number
"$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$dir"
exit $status
