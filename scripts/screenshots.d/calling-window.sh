#!/usr/bin/env bash
# The calling window: the three visual-review pages at 96 and 144 dpi, a live window during a call, on its
# main and audio pages (taken by the end-to-end call test between two windows, inside its loopback-only namespace),
# and its audio page after a notch of the wheel over a drop-down at 96 and 144 dpi (taken by the window test of the
# wheel).
set -euo pipefail
shot() {  # name dpi scenario
  local data pid
  data=$(mktemp -d)
  LOCALAPPDATA="$data" XDG_RUNTIME_DIR="$data" QT_FONT_DPI="$2" SECURE_TOLLVANE_WINDOW_REPORT_DIR="$data/reports" \
    "$EXE" --visual-review "$3" >"$data/log" 2>&1 &
  pid=$!
  # The window report (one file per process) counts the window's paints.
  for _ in $(seq 1 200); do
    grep -q '"paints":[1-9]' "$data/reports/$pid.json" 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.3
  local id
  id=$(xdotool search --onlyvisible --pid "$pid" --name "Visual review" | head -1)
  if [ -z "$id" ]; then
    echo "calling-window: no window for $1" >&2
    cat "$data/log" >&2
  else
    import -window "$id" "$OUT/$1.png"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$data"
}
for dpi in 96 144; do
  for page in main incoming audio; do
    shot "calling-window-$page-$dpi" "$dpi" "$page"
  done
done
TOLLVANE_SCREENSHOT_DIR="$OUT" "$(dirname "$0")/../netns-run.sh" "$BUILD_DIR/tests/e2e/calling_window_e2e_tests" \
  --gtest_filter='*AnsweredCall*:*AudioSettingsDuringACall*' >/dev/null
TOLLVANE_SCREENSHOT_DIR="$OUT" "$BUILD_DIR/tests/ui/calling_window_x_tests" \
  --gtest_filter='*CallingWindowAudioPage.TheWheelOverADropDown*' >/dev/null
