#!/usr/bin/env bash
# Installs the package as a user would, with one pip command from the
# checkout into a fresh virtual environment that sees the system's
# packages, nothing downloaded; then compares the installed module with the
# console programs (WYRL_TRAIN_EXE, WYRL_PREDICT_EXE), to the byte.
#
# Usage: pip_install.sh PYTHON SOURCE_DIR WORK_DIR
set -euo pipefail
python=$1
root=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
# It runs beside the other tests: a few compilers at a time.
WYRL_BUILD_JOBS=${WYRL_BUILD_JOBS:-4} WYRL_SETUP_BUILD="$work/setup" "$work/venv/bin/pip" install --quiet --no-cache-dir \
  --no-index --no-build-isolation "$root"
cd "$work"
unset PYTHONPATH
"$work/venv/bin/python" -c '
import sys, wyrl
assert wyrl.__file__.startswith(sys.prefix), wyrl.__file__
print("installed:", wyrl.__file__)'
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests/test_console.py"
