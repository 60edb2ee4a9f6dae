#!/usr/bin/env bash
# Installs each wheel of DIST_DIR (scripts/wheels.sh) into a fresh virtual
# environment of its CPython, binary only, offline and with no compiler on
# PATH, then runs the installed module against a private sound server
# (test_installed.py, with the stand-in meeting app from STANDIN_DIR).
# Usage: wheel_check.sh DIST_DIR STANDIN_DIR   (from the top of the tree, its environments made)
set -euo pipefail
tests=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$tests/../.." && pwd)
dist=$(cd "$1" && pwd)
standins=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

wheels=("$dist"/*.whl)
[ -e "${wheels[0]}" ] || { echo "wheel_check: no wheel in $dist" >&2; exit 1; }
for wheel in "${wheels[@]}"; do
  tag=$(basename "$wheel" | cut -d- -f3)  # cp312
  version=3.${tag#cp3}
  project_venv=$top/.venv-$version
  [ "$version" != 3.11 ] || project_venv=$top/.venv
  base=$("$project_venv/bin/python3" -c 'import sys; print(sys._base_executable)')
  venv=$work/$tag
  "$base" -m venv "$venv"
  # Nothing but the environment's own programs: no compiler, so pip cannot build.
  no_compiler=$venv/bin
  if PATH=$no_compiler command -v cc c++ gcc g++ clang >/dev/null; then
    echo "wheel_check: a compiler on $no_compiler" >&2
    exit 1
  fi
  echo "== $(basename "$wheel") into a fresh CPython $version environment"
  # As the README has it: pip picks the wheel of its CPython from the directory.
  env PATH="$no_compiler" "$venv/bin/python" -m pip install -q --disable-pip-version-check \
    --no-index --only-binary :all: --find-links "$dist" quorvel
  env -u PYTHONPATH QUORVEL_INSTALLED_PYTHON="$venv/bin/python" QUORVEL_NO_COMPILER_PATH="$no_compiler" \
    QUORVEL_SOUNDSERVER_DIR="$top/tests/soundserver" QUORVEL_STANDIN_DIR="$standins" PYTHONDONTWRITEBYTECODE=1 \
    "$top/.venv/bin/python3" -m pytest -q -p no:cacheprovider "$tests/test_installed.py"
done
