#!/usr/bin/env bash
# The legacy invitations window with three saved contacts and an invitation dropped on it.
set -euo pipefail
data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
own=install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd
app=$data/SecureTollvane
mkdir -p "$app/Beta" "$app/Contacts" "$app/Voice"
printf '%s' "$own" >"$app/Beta/installation-id.txt"
relationship() {  # file other-seat
  cat >"$app/Contacts/$1" <<JSON
{
  "schema": "secure-tollvane-contact-relationship-v2",
  "contact_id": "contact-$2",
  "seat_a_id": "$own",
  "seat_b_id": "$2",
  "introducing_seat_id": "$2",
  "accepted_by_seat_id": "$own",
  "introducing_seat_entitlement_id": "entitlement-1",
  "source_introduction_id": "introduction-$2",
  "source_introduction_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
  "accepted_at_unix": 1766700000
}
JSON
}
relationship ann.json install-1b6f0c2e-0d4a-4c61-9a0e-5f1d2c3b4a01
relationship bob.json install-2c7a1d3f-1e5b-4d72-8b1f-6a2e3d4c5b02
relationship new.json install-3d8b2e4a-2f6c-4e83-9c2a-7b3f4e5d6c03
cat >"$app/Voice/contact-names.json" <<'JSON'
{
  "install-1b6f0c2e-0d4a-4c61-9a0e-5f1d2c3b4a01": "Ann Lindqvist",
  "install-2c7a1d3f-1e5b-4d72-8b1f-6a2e3d4c5b02": "Bob Okafor"
}
JSON
invitation=$data/from-carol.tollvane
printf 'SECURE-TOLLVANE-INVITATION-V1:%s' \
  "$(printf '{"introduction":"from Carol","signature":"..."}' | base64 -w0)" >"$invitation"

LOCALAPPDATA=$data XDG_RUNTIME_DIR=$data XDG_CONFIG_HOME=$data/config SECURE_TOLLVANE_WINDOW_REPORT_DIR=$data/reports \
  "$EXE" legacy-contacts-ui >"$data/out.txt" 2>&1 &
pid=$!
report() { "$(dirname "$0")/window-report.py" "$data/reports/$pid.json" "$@"; }
window=
for _ in $(seq 1 200); do
  report painted && window=$(xdotool search --onlyvisible --pid "$pid" --name "Legacy invitations" 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.05
done
[ -n "$window" ] || { echo "legacy-window: the window did not appear" >&2; cat "$data/out.txt" >&2; exit 1; }
# Dropped between the contacts list (100) and Create invitation (107), where no control takes it.
read -r x y < <(report gap 100 107)
"$BUILD_DIR/tests/ui/x_input" drop "$window" "$x" "$y" "$invitation"
for _ in $(seq 1 200); do
  report said 121 "Contact invitation loaded" && break  # the status line
  sleep 0.05
done
sleep 0.2  # the repaint after the status line changed
import -window "$window" "$OUT/legacy-window.png"
"$BUILD_DIR/tests/ui/x_input" close "$window"
wait "$pid"
