#!/usr/bin/env bash
# Installs what building and testing need, only when it is missing: Debian
# packages through apt-get, and the Python tools into the project's own
# virtual environment (.venv, or $QUORVEL_VENV), never into a system
# interpreter. The environment is made from the first CPython 3.11 with its
# development files on PATH, preferring one that already has the tools: the
# environment then sees them and installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev valgrind clang libclang-rt-14-dev
          python3-dev python3-venv
          pulseaudio pulseaudio-utils libpulse-dev pipewire pipewire-pulse wireplumber dbus sox)
# Real browsers, for the detection test in a web call.
packages+=(chromium firefox-esr)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

tools=(pytest mypy scikit-build-core blinker)
venv=${QUORVEL_VENV:-.venv}

has_tools() { "$1" -c 'import pytest, mypy, scikit_build_core, blinker' 2>/dev/null; }
# CPython 3.11 (what the module is built for) with Python.h beside it.
can_build() {
  "$1" -c 'import os, sys, sysconfig
sys.exit(not (sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 11)
              and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))))' 2>/dev/null
}

if [ -x "$venv/bin/python3" ] && can_build "$venv/bin/python3" && has_tools "$venv/bin/python3"; then
  exit 0
fi

base=""
for name in python3.11 python3; do
  candidate=$(command -v "$name") || continue
  can_build "$candidate" || continue
  if has_tools "$candidate"; then
    base=$candidate
    break
  fi
  base=${base:-$candidate}
done
if [ -z "$base" ]; then
  echo "install-deps: no CPython 3.11 with its development files on PATH (Debian: python3-dev)" >&2
  exit 1
fi

echo "install-deps: $venv from $base"
rm -rf "$venv"
"$base" -m venv --system-site-packages "$venv"
has_tools "$venv/bin/python3" ||
  "$venv/bin/python3" -m pip install -q --disable-pip-version-check "${tools[@]}"
