#!/usr/bin/env bash
# The contacts window with saved invitations in every state and a code just created: its own data folder, the
# calling service for tests, the window driven by real X input, then photographed as contacts-window.png.
set -euo pipefail
data=$(mktemp -d "${TMPDIR:-/tmp}/tollvane-shot-XXXXXX")
runtime="$data/run"
mkdir -m 700 "$runtime"
service_pid=
window_pid=
cleanup() {
  for pid in $window_pid $service_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$data"
}
trap cleanup EXIT

# The service, and the application pointed at it.
exec 4< <("$BUILD_DIR/tests/service/tollvane-test-service" --data-folder "$data" --state-dir "$data")
service_pid=$!
read -r -t 20 line <&4
for word in $line; do
  case $word in
    origin=*) origin=${word#origin=} ;;
    port=*) port=${word#port=} ;;
    ca_file=*) ca_file=${word#ca_file=} ;;
    issuer_public_key=*) issuer=${word#issuer_public_key=} ;;
    control_token_file=*) token_file=${word#control_token_file=} ;;
  esac
done
export LOCALAPPDATA=$data XDG_RUNTIME_DIR=$runtime
export SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE=$origin SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE=127.0.0.1:$port
export SECURE_TOLLVANE_CA_FILE=$ca_file SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE=$issuer
control() {  # route body: the token reaches curl on its standard input, never on its command line
  printf 'header = "Authorization: Bearer %s"\n' "$(<"$token_file")" |
    curl -K - -sf --cacert "$ca_file" -H 'Content-Type: application/json' -d "$2" "$origin$1" >/dev/null
}

# The background checks of saved codes stay outstanding, so the status line keeps the create's text.
control /control/fault '{"route":"/v2/pair/status","action":"handle","delay_ms":60000,"count":-1}'

SECURE_TOLLVANE_WINDOW_REPORT_DIR=$data/reports "$EXE" contacts-ui >/dev/null 2>&1 &
window_pid=$!
report() { "$(dirname "$0")/window-report.py" "$data/reports/$window_pid.json" "$@"; }
window=
for _ in $(seq 1 100); do
  report painted &&
    window=$(xdotool search --all --onlyvisible --pid "$window_pid" --name "Contacts & invitations" 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "contacts-window: the window did not appear" >&2; exit 1; }
xdotool windowfocus --sync "$window"
click() {  # control id, where the window report places it
  local x y
  read -r x y < <(report centre "$1")
  xdotool mousemove --window "$window" "$x" "$y" click 1
}
type_into() {
  click "$1"
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 10 "$2"
}
# The controls' ids: own name 10, new contact's name 13, Add contact & create invitation 301, Copy 303.
type_into 10 "Sam Porter"
type_into 13 "Priya"
click 301
# Done when Copy is the blue default button.
read -r fill_x fill_y < <(report fill 303)
for _ in $(seq 1 100); do
  colour=$(import -window "$window" -crop "1x1+$fill_x+$fill_y" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}' | head -1)
  [ "$colour" = "#005AB6" ] && break
  sleep 0.1
done

# A few saved invitations in every state join the new one; the window reloads its list on the next check.
pending="$data/SecureTollvane/Voice/pending-invitations.json"
owner=$(sed -E 's/.*"owner":"([^"]*)".*/\1/' "$pending")
created=$(sed -E 's/.*"rows":\[(.*)\],"schema".*/\1/' "$pending")
row() {
  printf '{"code":"%s","expires":1767225600,"invitation_id":"inv-%s","known_peers":[],"label":"%s","state":"%s"}' \
    "$1" "$1" "$2" "$3"
}
printf '{"owner":"%s","rows":[%s,%s,%s,%s],"schema":1}' "$owner" \
  "$(row K7QM-2WXD-HP4R "Grandma Ruth" accepted)" "$(row T3NB-8FJC-ZL6V "Marco (work)" pending)" \
  "$(row Q9EA-5RYS-MD2K "Dr. Okafor" expired)" "$created" >"$pending.new"
mv "$pending.new" "$pending"
sleep 11
xdotool mousemove 0 0
import -window "$window" "$OUT/contacts-window.png"
