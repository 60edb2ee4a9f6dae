#!/usr/bin/env bash
# Builds the benchmarks (the `bench` preset) and runs them: the C delivery
# path against its lower bounds, then the Python module against a
# pure-Python emitter. Every ratio is measured within this one run.
# Extra arguments go to the C benchmark (e.g. --benchmark_filter=emit).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
. scripts/venv.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
echo "== C delivery"
build/bench/bench/quorvel_bench --benchmark_color=false "$@"
echo "== Meeting detection"
build/bench/bench/quorvel_detection_bench
echo "== Recording: CPU against parecord, memory over 60 s"
python3 bench/capture_bench.py build/bench/bench/quorvel_bench_capture_recorder 60
echo "== Live audio: latency on PulseAudio and PipeWire"
build/bench/bench/quorvel_live_latency_bench
echo "== Live audio: CPU of a recording with one no-op consumer and without"
python3 bench/live_audio_bench.py build/bench 40
echo "== Python delivery"
PYTHONPATH=build/bench/bindings/python python3 bench/python_bench.py
