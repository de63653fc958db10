#!/usr/bin/env bash
# Installs what the project needs, builds it and starts the application (arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec "${BUILD_DIR:-build}/src/secure-tollvane" "$@"
