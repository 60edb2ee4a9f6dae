# Sourced by the scripts, from the top of the tree: puts the project's
# virtual environment (made by install-deps.sh) first, so that `python3`,
# CMake's FindPython and with it every CTest run take its interpreter.
export VIRTUAL_ENV="$PWD/${QUORVEL_VENV:-.venv}"
export PATH="$VIRTUAL_ENV/bin:$PATH"
