#!/usr/bin/env bash
# Builds everything (the C library and the Python module) and runs the examples.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
. scripts/venv.sh
cmake --preset release
cmake --build --preset release
for example in build/release/examples/*; do
  [ -x "$example" ] && [ -f "$example" ] || continue
  echo "== $example"
  "$example"
done
# The Python example, against the module this build made.
echo "== examples/listen.py"
PYTHONPATH=build/release/bindings/python python3 examples/listen.py 3
