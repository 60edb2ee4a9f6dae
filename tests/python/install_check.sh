#!/usr/bin/env bash
# pip install of the project into a fresh virtual environment, then the
# example, mypy and ctypes against the installed package.
# Usage: install_check.sh SOURCE_DIR VENV_DIR   (PYTHON: the interpreter, with mypy)
set -euo pipefail
source_dir=$(cd "$1" && pwd)
venv=$2
python=${PYTHON:-python3}

rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$source_dir"
cd "$venv"  # away from the source and build trees

# The wheel carries the module and its stubs, nothing of the C install.
files=$("$venv/bin/python" -m pip show -f quorvel | sed -n 's/^  //p' | grep -v '^quorvel-0.2.1.dist-info/' | sort)
expected=$(printf '%s\n' quorvel-stubs/__init__.pyi "quorvel.$("$venv/bin/python" -c \
  'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX")[1:])')")
if [ "$files" != "$expected" ]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$files" "$expected" >&2
  exit 1
fi

output=$("$venv/bin/python" "$source_dir/examples/listen.py" 1)
if [ "$output" != "{'kind': 'PermissionsGranted'}" ]; then
  printf 'example printed:\n%s\n' "$output" >&2
  exit 1
fi

"$python" -m mypy --strict --no-incremental --python-executable "$venv/bin/python" "$source_dir/examples/listen.py"

# One file serves both callers: the C functions through ctypes.
"$venv/bin/python" - <<'PYTHON'
import ctypes
import quorvel

library = ctypes.CDLL(quorvel.__file__)
library.quorvel_version.restype = ctypes.c_char_p
assert library.quorvel_version() == b"0.2.1", library.quorvel_version()
PYTHON
echo "installed package: module, stubs, example, mypy and ctypes all fine"
