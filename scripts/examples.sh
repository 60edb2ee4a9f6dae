#!/usr/bin/env bash
# Builds everything (the C library, the Python module, the examples) and runs
# the examples, which record every meeting they detect.
#
# On a desktop whose sound server answers, they simply listen for a while.
# Elsewhere this script starts a private PulseAudio for the run and plays a
# simulated meeting on it: the tests' stand-in app, copied under a meeting
# app's name (zoom), plays the far side's voice (a 440 Hz tone in turns) and
# captures the microphone, which hears the user's voice (a 1 kHz tone in
# other turns). Each example records it (live.py also draws a live level
# meter per side); the script then lists the three files each wrote and draws
# the C example's tracks as one PNG picture.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
. scripts/venv.sh
cmake --preset release
cmake --build --preset release

build=build/release
out=$PWD/$build/recordings
seconds=6
run_examples() {
  echo "== $build/examples/listen"
  "$build/examples/listen" "$out/c" "$seconds"
  echo "== examples/listen.py"
  PYTHONPATH=$build/bindings/python python3 examples/listen.py "$out/python" "$seconds"
  echo "== examples/live.py"
  PYTHONPATH=$build/bindings/python python3 examples/live.py "$out/live" "$seconds"
}

# Ask the user's own server, without ever starting one.
client_config=$(mktemp)
trap 'rm -f "$client_config"' EXIT
echo "autospawn = no" >"$client_config"
if PULSE_CLIENTCONFIG=$client_config pactl info >/dev/null 2>&1; then
  echo "== a sound server answers: listening for $seconds s per example; meetings are recorded into $out"
  run_examples
  exit 0
fi

echo "== no sound server: a private PulseAudio and a simulated meeting for this run"
server=$PWD/$build/demo-server
apps=$build/tests/soundserver/apps
players=()
finish() {
  for pid in "${players[@]}"; do kill "$pid" 2>/dev/null || true; done
  tests/soundserver/sound_server.sh stop "$server" || true
  rm -f "$client_config"
}
trap finish EXIT
# Given this script's pid, the server goes with it even if it is killed.
started=$(tests/soundserver/sound_server.sh start pulseaudio "$server" $$)
mapfile -t environment <<<"$started"
export "${environment[@]}"
# The user's voice reaches the microphone through the feed sink; its player
# is a program no detector knows, so it is no meeting.
"$apps/notameeting" --play voice_feed --tone 1000 --amplitude 0.4 --burst 700 >/dev/null &
players+=($!)
# The meeting: a zoom that plays the far side and captures the microphone.
"$apps/zoom" --record - --play - --tone 440 --amplitude 0.5 --burst 1100 >/dev/null &
players+=($!)

rm -rf "$out"
run_examples

echo "== files"
ls -l "$out"/c "$out"/python "$out"/live
mixed=$(ls "$out"/c/*_mixed.wav | head -n 1)
python3 examples/waveform.py "$out/recording.png" "$mixed" "${mixed%_mixed.wav}_others.wav" "${mixed%_mixed.wav}_self.wav"
