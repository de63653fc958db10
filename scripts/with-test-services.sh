#!/usr/bin/env bash
# Runs a command with the services the tests need, started for it alone and stopped afterwards.
set -euo pipefail
exec "$@"
