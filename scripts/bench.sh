#!/usr/bin/env bash
# Builds the benchmarks (the `bench` preset) and runs them: the C delivery
# path against its references, then the Python module against a
# pure-Python emitter, under CPython 3.11 (the preset's) and again under
# 3.12 and 3.13 (the module alone, built for each in build/bench-py3.X).
# Every ratio is measured within this one run.
# Extra arguments go to the C benchmark (e.g. --benchmark_filter=emit).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh 3.11 3.12 3.13
. scripts/venv.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
echo "== C delivery"
build/bench/bench/quorvel_bench --benchmark_color=false "$@"
echo "== Meeting detection"
build/bench/bench/quorvel_detection_bench
echo "== Recording: CPU against parecord, with and without live audio, memory over 60 s"
python3 bench/capture_bench.py build/bench 60
echo "== Recording formats: file size, CPU and memory of WAV, FLAC and Ogg Opus over 120 s"
python3 bench/format_bench.py build/bench/bench/quorvel_bench_capture_recorder 120
echo "== Live audio: latency on PulseAudio and PipeWire"
build/bench/bench/quorvel_live_latency_bench
echo "== Live audio: CPU of a recording with one no-op consumer and without"
python3 bench/live_audio_bench.py build/bench 40
echo "== Echo removal against libspeexdsp and libwebrtc-audio-processing"
build/bench/bench/quorvel_echo_bench
echo "== Python delivery, CPython 3.11"
PYTHONPATH=build/bench/bindings/python python3 bench/python_bench.py
for version in 3.12 3.13; do
  build=build/bench-py$version
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_EXAMPLES=OFF \
    -DPython_EXECUTABLE="$PWD/.venv-$version/bin/python3" >/dev/null
  cmake --build "$build" --target quorvel_python
  echo "== Python delivery, CPython $version"
  PYTHONPATH=$build/bindings/python ".venv-$version/bin/python3" bench/python_bench.py
done
