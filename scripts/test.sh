#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test with its services. Extra arguments go to ctest
# (for example: -L audio).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd "${BUILD_DIR:-build}"
exec ../scripts/with-test-services.sh ctest --output-on-failure -j "$(nproc)" "$@"
