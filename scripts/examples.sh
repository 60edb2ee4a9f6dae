#!/usr/bin/env bash
# Builds everything and runs the examples.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
for example in build/release/examples/*; do
  [ -x "$example" ] && [ -f "$example" ] || continue
  echo "== $example"
  "$example"
done
