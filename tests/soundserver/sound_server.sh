#!/bin/sh
# Starts and stops a private sound server for tests: the one implementation
# that the C++ fixture, the Python fixture and shell scripts all call.
#
#   sound_server.sh start pulseaudio|pipewire DIR [OWNER_PID]
#       Starts the server with its state under DIR (an absolute path, created
#       if missing) and prints the environment a client needs, one NAME=VALUE a
#       line (PULSE_SERVER=...). Returns once the server and its devices are
#       ready. A server already running in DIR is stopped first; a start that
#       fails stops what it started. With OWNER_PID, a watcher stops the
#       server once that process is gone, so that a test that crashes or
#       aborts (a sanitizer's report) leaves nothing running.
#   sound_server.sh stop DIR     SIGTERM to every process started in DIR
#   sound_server.sh kill DIR     SIGKILL instead: a crash, for failure tests
#   sound_server.sh freeze DIR   SIGSTOP to each of them: a server that stops answering
#   sound_server.sh thaw DIR     SIGCONT: it answers again
#
# Devices, on both servers:
#   meeting_out  null sink, the meeting's far side plays here ("others" is its monitor)
#   voice_feed   null sink fed by the user's voice
#   microphone   module-remap-source of voice_feed.monitor: a real, non-monitor source
# Defaults: sink meeting_out, source microphone.
set -eu

usage() { echo "usage: $0 start pulseaudio|pipewire DIR [OWNER_PID] | stop DIR | kill DIR | freeze DIR | thaw DIR" >&2; exit 2; }

# The devices, one per line: the kind of device (as `pactl list short`
# names it), its name, then the module and arguments that load it.
devices() {
  cat <<EOF
sinks meeting_out module-null-sink sink_name=meeting_out sink_properties=device.description=Meeting_output
sinks voice_feed module-null-sink sink_name=voice_feed sink_properties=device.description=Voice_feed
sources microphone module-remap-source source_name=microphone master=voice_feed.monitor source_properties=device.description=Microphone
EOF
}

# Loads a device unless it exists; succeeds once it does. PipeWire may
# refuse a module ("Not supported") until what it builds on has appeared.
ensure_device() {  # KIND NAME MODULE ARGS...
  kind=$1
  name=$2
  shift 2
  pactl list short "$kind" | cut -f2 | grep -qx "$name" && return 0
  pactl load-module "$@" >/dev/null 2>&1 || true
  pactl list short "$kind" | cut -f2 | grep -qx "$name"
}

# A pid counts as alive unless it is gone or a zombie (an exited daemon is
# reaped late by init).
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/^.*) //' "/proc/$1/stat" | cut -d' ' -f1)
  [ "$state" != Z ]
}

# Waits up to ~5 s for every pid in the list to be gone.
await_gone() {
  for _ in $(seq 500); do
    any=0
    for pid in "$@"; do alive "$pid" && any=1; done
    [ $any = 0 ] && return 0
    sleep 0.01
  done
  echo "sound_server: processes $* did not exit" >&2
  return 1
}

# Polls `cmd...` in 10 ms steps for up to ~10 s.
poll() {
  for _ in $(seq 1000); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  echo "sound_server: timed out waiting for: $*" >&2
  return 1
}

recorded_pids() {
  [ -f "$1/pids" ] && cat "$1/pids"
  [ -f "$1/runtime/pid" ] && cat "$1/runtime/pid"
  true
}

stop_all() {  # DIR SIGNAL
  pids=$(recorded_pids "$1")
  [ -n "$pids" ] || return 0
  # A frozen process takes its signal once it goes on.
  for pid in $pids; do alive "$pid" && kill "-$2" "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null || true; done
  # shellcheck disable=SC2086
  await_gone $pids
  # A stale pid file makes the next PulseAudio refuse to start.
  rm -f "$1/pids" "$1/runtime/pid"
}

start_pulseaudio() {
  dir=$1
  cat >"$dir/server.pa" <<EOF
$(devices | cut -d' ' -f3- | sed 's/^/load-module /')
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native
set-default-sink meeting_out
set-default-source microphone
EOF
  # --daemonize=yes returns once the startup file has run: no waiting needed.
  PULSE_RUNTIME_PATH=$dir/runtime PULSE_STATE_PATH=$dir/state HOME=$dir/home \
    pulseaudio -n -F "$dir/server.pa" --daemonize=yes --exit-idle-time=-1 --system=no \
    --use-pid-file=yes --realtime=no --high-priority=no --log-target=file:"$dir/server.log" \
    || { cat "$dir/server.log" >&2 2>/dev/null; return 1; }
  echo "PULSE_SERVER=unix:$dir/runtime/native"
}

start_pipewire() {
  dir=$1
  export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_STATE_HOME="$dir/state" PULSE_SERVER="unix:$dir/runtime/pulse/native"
  chmod 700 "$XDG_RUNTIME_DIR"
  # WirePlumber exits without a session bus.
  dbus-daemon --session --fork --nopidfile --print-pid=3 --print-address=4 \
    3>"$dir/dbus.pid" 4>"$dir/dbus.address" </dev/null
  echo "$(head -n1 "$dir/dbus.pid")" >>"$dir/pids"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/dbus.address")
  export DBUS_SESSION_BUS_ADDRESS
  for program in pipewire wireplumber pipewire-pulse; do
    # setsid: a test's process group signals must not reach the servers.
    setsid "$program" </dev/null >>"$dir/server.log" 2>&1 &
    echo $! >>"$dir/pids"
    [ $program = pipewire ] && poll test -S "$XDG_RUNTIME_DIR/pipewire-0"
  done
  # No readiness signal: poll for the socket, the server, then our devices.
  poll test -S "$XDG_RUNTIME_DIR/pulse/native"
  poll pactl info
  devices | while read -r device; do
    # shellcheck disable=SC2086
    poll ensure_device $device
  done
  poll pactl set-default-sink meeting_out
  poll pactl set-default-source microphone
  # The session manager links streams; wait until it sees our sink.
  poll sh -c 'pactl info | grep -q "Default Sink: meeting_out"'
  echo "PULSE_SERVER=$PULSE_SERVER"
}

# Stops the server in DIR once OWNER is gone; ends by itself once the server
# was stopped (its processes are gone and its pid files removed). The pids
# are kept in the watcher too, so that a server whose DIR was removed under
# it is still stopped. An owner that exited but is not reaped yet (a death
# test's child, whose parent first waits for the pipes this watcher
# inherited) is gone too.
watch_owner() {  # DIR OWNER
  [ -f "$1/watcher.pid" ] && alive "$(cat "$1/watcher.pid")" && return 0
  script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
  setsid sh -c 'up() { for pid in "$@"; do grep -qsv ") Z " "/proc/$pid/stat" && return 0; done; return 1; }
                servers=
                while kill -0 "$2" 2>/dev/null && ! grep -q ") Z " "/proc/$2/stat" 2>/dev/null; do
                  recorded=$(cat "$1/pids" "$1/runtime/pid" 2>/dev/null)
                  [ -n "$recorded" ] && servers=$recorded
                  # shellcheck disable=SC2086
                  up $servers || exit 0
                  sleep 1
                done
                sh "$0" stop "$1"
                for pid in $servers; do up "$pid" && kill -TERM "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null; done
                for _ in 1 2 3 4 5; do
                  # shellcheck disable=SC2086
                  up $servers || exit 0
                  sleep 1
                done
                for pid in $servers; do up "$pid" && kill -KILL "$pid" 2>/dev/null; done
                true' "$script" "$1" "$2" </dev/null >/dev/null 2>&1 &
  echo $! >"$1/watcher.pid"
}

[ $# -ge 2 ] || usage
command=$1
shift
case $command in
  start)
    [ $# = 2 ] || [ $# = 3 ] || usage
    kind=$1
    dir=$2
    case $dir in /*) ;; *) echo "sound_server: DIR must be absolute" >&2; exit 2 ;; esac
    mkdir -p "$dir/state" "$dir/home"
    stop_all "$dir" TERM
    # A killed server leaves its sockets behind; the readiness polls below
    # would take them for the new server's and start the next program early.
    rm -rf "$dir/runtime"
    mkdir -p "$dir/runtime"
    trap 'stop_all "$dir" TERM' EXIT
    case $kind in
      pulseaudio) start_pulseaudio "$dir" ;;
      pipewire) start_pipewire "$dir" ;;
      *) usage ;;
    esac
    trap - EXIT
    if [ $# = 3 ]; then watch_owner "$dir" "$3"; fi
    ;;
  stop) stop_all "$1" TERM ;;
  kill) stop_all "$1" KILL ;;
  freeze | thaw)
    signal=STOP
    [ "$command" = thaw ] && signal=CONT
    for pid in $(recorded_pids "$1"); do kill "-$signal" "$pid" 2>/dev/null || true; done
    ;;
  *) usage ;;
esac
