#!/usr/bin/env bash
# Builds and runs every test: the developer build (warnings as errors, the
# Python suites under CPython 3.11), the Python module and its whole suite
# again under CPython 3.12 and 3.13 (pip install and mypy included), the
# same tests under AddressSanitizer+UBSan (Python 3.11) and under
# ThreadSanitizer, then the fuzz targets (seed corpus replayed, then a
# bounded fuzzing run each). Then what a packager or a new user meets: the
# developer build again in a fresh copy of the tree with only Debian's own
# Python on PATH, and the C library built, tested and installed on a machine
# without Python. Last, the binary wheels and the sdist (scripts/wheels.sh),
# each wheel installed with no compiler and its module run against a private
# sound server.
# `scripts/test.sh PRESET...` runs only those presets' workflows.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(dev py3.12 py3.13 asan tsan fuzz)
# The Python each preset builds for: py3.X its own, every other one 3.11.
versions=()
for preset in "${presets[@]}"; do
  case $preset in
    py3.*) versions+=("${preset#py}") ;;
    *) versions+=(3.11) ;;
  esac
done
mapfile -t versions < <(printf '%s\n' "${versions[@]}" | sort -u)
scripts/install-deps.sh "${versions[@]}"
. scripts/venv.sh

for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --workflow --preset "$preset"
done
(($# == 0)) || exit 0

echo "== stock Debian: the dev preset in a fresh copy of the tree, only /usr/bin/python3 on PATH"
copy=build/stock-debian
rm -rf "$copy"
mkdir -p "$copy"
tar --exclude=./build --exclude='./build-*' --exclude='./.venv*' --exclude=./.git --exclude=./dist -cf - . | tar -xf - -C "$copy"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash "$copy/scripts/test.sh" dev

echo "== C library without Python: configure, build, C tests, staged install"
build=build/c-only
stage=$PWD/$build/stage
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_INSTALL_PREFIX=/usr
grep -qx 'QUORVEL_BUILD_PYTHON:BOOL=OFF' "$build/CMakeCache.txt"
cmake --build "$build"
# The echo tests ran in the dev builds already; here they would only add minutes.
ctest --test-dir "$build" --output-on-failure -j 2 --no-tests=error --label-exclude "^echo$"
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build"
[ "$(ls -A "$stage")" = usr ]
cmake -DROOT="$stage/usr" -P tests/c/installed_tree.cmake

echo "== C library with absolute install directories, as a distribution may set them"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
absolute=$PWD/build/c-only-absolute
cmake -S . -B "$absolute" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_EXAMPLES=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="/usr/$libdir" -DCMAKE_INSTALL_INCLUDEDIR=/usr/include
cmake --build "$absolute"
rm -rf "$absolute/stage"
DESTDIR=$absolute/stage cmake --install "$absolute"
# The same tree as with relative directories, and a quorvel.pc that leads a
# compiler to it (through the staging root, as a distribution's build does).
diff <(cd "$stage" && find . | sort) <(cd "$absolute/stage" && find . | sort)
flags=$(PKG_CONFIG_SYSROOT_DIR=$absolute/stage PKG_CONFIG_LIBDIR=$absolute/stage/usr/$libdir/pkgconfig \
  pkg-config --cflags --libs quorvel)
# shellcheck disable=SC2086 # the flags are words
cc -std=c11 -Wall -Wextra -Wpedantic -Werror examples/listen.c $flags -o "$absolute/listen"
output=$(LD_LIBRARY_PATH=$absolute/stage/usr/$libdir "$absolute/listen" "$absolute/recordings" 0.1)
grep -q "permissions granted" <<<"$output"

echo "== wheels: the sdist, a wheel per CPython from it, each installed without a compiler and run"
scripts/wheels.sh
tests/python/wheel_check.sh dist build/dev/tests/soundserver/apps
echo "== all tests passed"
