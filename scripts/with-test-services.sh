#!/usr/bin/env bash
# Runs a command inside every service wrapper of scripts/services/, in name order. Each wrapper starts its
# service, runs the rest of the chain, stops the service and passes the chain's exit status on.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wrappers=()
for w in "$here"/services/*.sh; do
  [ -e "$w" ] && wrappers+=("$w")
done
exec "${wrappers[@]}" "$@"
