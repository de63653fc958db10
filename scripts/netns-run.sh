#!/usr/bin/env bash
# Runs a command in a new network namespace whose only interface is loopback, so that nothing the command
# sends (ICE, STUN, DNS) can leave the machine. Root (CI) gets a plain network namespace; another user a
# user namespace mapped to root.
set -euo pipefail
# Listing a test program's tests opens no socket; the build does it, so it must not need a namespace.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if [ "${TOLLVANE_IN_NETNS:-}" != 1 ]; then
  flags=(--net)
  [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
  exec env TOLLVANE_IN_NETNS=1 unshare "${flags[@]}" -- "$0" "$@"
fi
ip link set lo up
# Under CI (TOLLVANE_DEFAULT_ADDRESS_LOG) the built-in service address is held here too, so that a test reaching
# it is written down; the STUN port stays free for the test's own STUN server. The listener ends with "$@".
if [ -n "${TOLLVANE_DEFAULT_ADDRESS_LOG:-}" ]; then
  "$(dirname "$0")/default-address-listener.py" --while $$ tcp:127.0.0.1:8443 >/dev/null
fi
exec "$@"
