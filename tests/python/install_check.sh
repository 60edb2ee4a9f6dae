#!/usr/bin/env bash
# pip install of the project into a fresh virtual environment, then the
# example, mypy (the example against the stubs, and the stubs against the
# module) and ctypes against the installed package, and the wheel's version
# against the project's.
# Usage: install_check.sh SOURCE_DIR VENV_DIR
#   (PYTHON: the interpreter, with mypy; VERSION: the project's version)
set -euo pipefail
source_dir=$(cd "$1" && pwd)
venv=$2
python=${PYTHON:-python3}
version=${VERSION:?the project version}

rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$source_dir"
cd "$venv"  # away from the source and build trees

wheel_version=$("$venv/bin/python" -c 'import importlib.metadata as m; print(m.version("quorvel"))')
if [ "$wheel_version" != "$version" ]; then
  printf 'the wheel is version %s, the project %s\n' "$wheel_version" "$version" >&2
  exit 1
fi

# The wheel carries the module and its stubs, nothing of the C install.
files=$("$venv/bin/python" -m pip show -f quorvel | sed -n 's/^  //p' | grep -v "^quorvel-$version.dist-info/" | sort)
expected=$(printf '%s\n' quorvel-stubs/__init__.pyi "quorvel.$("$venv/bin/python" -c \
  'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX")[1:])')")
if [ "$files" != "$expected" ]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$files" "$expected" >&2
  exit 1
fi

output=$("$venv/bin/python" "$source_dir/examples/listen.py" "$venv/recordings" 1)
if [ "$output" != "{'kind': 'PermissionsGranted'}" ]; then
  printf 'example printed:\n%s\n' "$output" >&2
  exit 1
fi

"$python" -m mypy --strict --no-incremental --python-executable "$venv/bin/python" "$source_dir/examples/listen.py" \
  "$source_dir/examples/live.py"
# The stubs against the installed module itself, under this interpreter:
# every name and signature they declare exists as declared.
PYTHONPATH=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])') \
  "$python" -m mypy.stubtest quorvel

# One file serves both callers: the C functions through ctypes.
"$venv/bin/python" - "$version" <<'PYTHON'
import ctypes
import sys
import quorvel

library = ctypes.CDLL(quorvel.__file__)
library.quorvel_version.restype = ctypes.c_char_p
assert library.quorvel_version().decode() == sys.argv[1], library.quorvel_version()
assert quorvel.__version__ == sys.argv[1], quorvel.__version__
PYTHON
echo "installed package $version: module, stubs, example, mypy, stubtest and ctypes all fine"
