#!/usr/bin/env bash
# The calling window's disabled fields, lists and drop-downs (main and audio pages) and an opened drop-down list at
# 96 and 144 dpi, and the contacts window with a label wider than its list: photographed by the window tests that
# check those looks, each on a display and with a sound server of its own.
set -euo pipefail
TOLLVANE_SCREENSHOT_DIR="$OUT" "$BUILD_DIR/tests/ui/control_looks_x_tests" >/dev/null
