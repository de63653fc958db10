#!/usr/bin/env bash
# Runs "$@" inside a private D-Bus session with an unlocked gnome-keyring (the Secret Service), whose
# keyrings live in a temporary folder for this run only.
set -euo pipefail
if [ "${TOLLVANE_SECRET_SERVICE_READY:-}" = 1 ]; then exec "$@"; fi
keyring_home=$(mktemp -d)
runtime_dir=${XDG_RUNTIME_DIR:-}
if [ -z "$runtime_dir" ]; then
  runtime_dir=$(mktemp -d)
  chmod 700 "$runtime_dir"
fi
status=0
TOLLVANE_KEYRING_HOME=$keyring_home XDG_RUNTIME_DIR=$runtime_dir TOLLVANE_SECRET_SERVICE_READY=1 \
  dbus-run-session -- bash -c '
    set -eu
    printf tollvane | XDG_DATA_HOME="$TOLLVANE_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets >/dev/null
    gdbus wait --session --timeout 10 org.freedesktop.secrets
    "$@"' tollvane-secret-service "$@" || status=$?
rm -rf "$keyring_home"
[ -z "${XDG_RUNTIME_DIR:-}" ] && rm -rf "$runtime_dir"
exit "$status"
