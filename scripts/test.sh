#!/usr/bin/env bash
# Builds and runs every test: the developer build (warnings as errors), then
# the same tests under AddressSanitizer+UBSan and under ThreadSanitizer, then
# the fuzz targets (seed corpus replayed, then a bounded fuzzing run each).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
for preset in dev asan tsan fuzz; do
  echo "== $preset"
  cmake --workflow --preset "$preset"
done
echo "== all tests passed"
