#!/usr/bin/env bash
# A private, headless sound server with virtual devices, for tests.
#
#   pulse-fixture.sh start DIR                      start a server kept in DIR (its socket: DIR/run/pa.sock)
#   pulse-fixture.sh add-sink DIR NAME DESC RATE CHANNELS FORMAT
#                                                   one more output (FORMAT as the server spells it: s16le, ...)
#   pulse-fixture.sh add-microphone DIR NAME DESC [RATE CHANNELS FORMAT]
#                                                   one more microphone: source NAME, fed by what is played to
#                                                   the sink NAME_feed
#   pulse-fixture.sh remove-sink DIR NAME            unplug an output (its open streams fail)
#   pulse-fixture.sh env DIR                        the variables a client needs, as shell assignments
#   pulse-fixture.sh stop DIR                       stop the server and its helpers
#
# The standard devices: "headset" (48 kHz float stereo, "Test Headset"), "ringer" (44.1 kHz 16-bit stereo,
# "Test Ringer") and the microphone "microphone" ("Test Microphone", 44.1 kHz 16-bit mono) fed through the sink
# "microphone_feed". The headset is the default output and the microphone the default input.
set -euo pipefail

cmd=${1:?command}
dir=${2:?folder}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

export XDG_RUNTIME_DIR=$dir/run
export HOME=$dir/home
export XDG_CONFIG_HOME=$HOME/.config
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pa.sock
socket=$XDG_RUNTIME_DIR/pa.sock

wait_for() {  # command... : up to about 5 s
  local i
  for i in $(seq 1 500); do "$@" >/dev/null 2>&1 && return 0; sleep 0.01; done
  return 1
}

keeper_connected() {  # source index
  pactl list short source-outputs | awk -v i="$1" '$2==i && $4=="protocol-native.c"{f=1} END{exit !f}'
}

# An idle null sink renders up to 2 s ahead, which stalls the first stream on it. One low-latency recorder on
# its monitor for the server's lifetime, and a suspend and resume once it is connected, throw that away.
keep_sink_live() {
  local sink=$1 idx
  pacat -r -d "$sink.monitor" --latency-msec=20 >/dev/null 2>&1 &
  echo $! >>"$dir/keepers"
  idx=$(pactl list short sources | awk -v n="$sink.monitor" '$2==n{print $1}')
  [ -n "$idx" ] || { echo "pulse-fixture: no monitor for $sink" >&2; return 1; }
  wait_for keeper_connected "$idx" || { echo "pulse-fixture: recorder on $sink.monitor did not connect" >&2; return 1; }
  pactl suspend-sink "$sink" 1
  pactl suspend-sink "$sink" 0
}

load_sink() {  # name description rate channels format
  pactl load-module module-null-sink sink_name="$1" rate="$3" channels="$4" format="$5" \
    sink_properties="\"device.description='$2'\"" >/dev/null
}

load_microphone() {  # name description rate channels format
  load_sink "$1_feed" "$2 Feed" "$3" "$4" "$5"
  pactl load-module module-remap-source source_name="$1" master="$1_feed.monitor" \
    source_properties="\"device.description='$2'\"" >/dev/null
}

case $cmd in
  start)
    mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pulse"
    chmod 700 "$XDG_RUNTIME_DIR"
    # Empty configuration of our own, so nothing system-wide applies.
    : >"$XDG_CONFIG_HOME/pulse/daemon.conf"
    echo "autospawn = no" >"$XDG_CONFIG_HOME/pulse/client.conf"
    rm -f "$socket" "$dir/keepers"
    # Off the session bus: a second server there would find its bus name taken and stop. Without DISPLAY too, or
    # D-Bus would start a bus for the display and every server of the run would meet on that one.
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit \
      --log-target=file:"$dir/pa.log" --log-level=notice \
      -L "module-native-protocol-unix socket=$socket auth-anonymous=1" >/dev/null 2>&1 &
    echo $! >"$dir/server.pid"
    wait_for pactl info || { echo "pulse-fixture: the server did not start; see $dir/pa.log" >&2; exit 1; }
    load_sink headset "Test Headset" 48000 2 float32le
    load_sink ringer "Test Ringer" 44100 2 s16le
    load_microphone microphone "Test Microphone" 44100 1 s16le
    # Defaults first: a stream opened while its device is the default follows every later change of default.
    pactl set-default-sink headset
    pactl set-default-source microphone
    for sink in headset ringer microphone_feed; do keep_sink_live "$sink"; done
    ;;
  add-sink)
    load_sink "${3:?name}" "${4:?description}" "${5:?rate}" "${6:?channels}" "${7:?format}"
    keep_sink_live "$3"
    ;;
  add-microphone)
    load_microphone "${3:?name}" "${4:?description}" "${5:-44100}" "${6:-1}" "${7:-s16le}"
    keep_sink_live "$3_feed"
    ;;
  remove-sink)
    name=${3:?name}
    module=$(pactl list short modules | awk -v n="sink_name=$name" '$2=="module-null-sink" && index($0, n" ") {print $1}')
    [ -n "$module" ] || { echo "pulse-fixture: no sink $name" >&2; exit 1; }
    pactl unload-module "$module"
    ;;
  env)
    echo "PULSE_SERVER=$PULSE_SERVER"
    ;;
  stop)
    if [ -f "$dir/keepers" ]; then
      while read -r p; do kill "$p" 2>/dev/null || true; done <"$dir/keepers"
      rm -f "$dir/keepers"
    fi
    if [ -f "$dir/server.pid" ]; then
      p=$(cat "$dir/server.pid")
      kill "$p" 2>/dev/null || true
      for _ in $(seq 1 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.01; done
      rm -f "$dir/server.pid"
    fi
    ;;
  *)
    echo "pulse-fixture: unknown command $cmd" >&2
    exit 2
    ;;
esac
