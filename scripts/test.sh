#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test with its services. Extra arguments go to ctest
# (for example: -L audio).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd "${BUILD_DIR:-build}"
# A test that hangs is stopped after 15 minutes rather than holding up the whole run.
exec ../scripts/with-test-services.sh ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"
