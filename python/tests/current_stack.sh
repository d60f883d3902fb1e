#!/usr/bin/env bash
# Installs the package as a user of the current releases does: a fresh
# virtual environment that sees none of the system's packages, and a plain
# `pip install` of the checkout with build isolation, so that setuptools
# and pybind11 for the build, and NumPy, SciPy and scikit-learn for the
# package, are the package index's newest, with its extra onnx (onnx,
# onnxruntime and skl2onnx, the ONNX tests). Then what the tests need
# beside them: Dask and distributed (the Dask tests), pandas (scikit-learn's
# checks of data frames) and pytest. CTest runs the Python tests in it
# afterwards; the versions it got are written to WORK_DIR/versions.txt.
#
# Usage: current_stack.sh PYTHON SOURCE_DIR WORK_DIR
set -euo pipefail
python=$1
root=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
"$python" -m venv "$work/venv"
# Nothing is kept for the next run: each one gets what the index serves then.
pip=("$work/venv/bin/pip" install --quiet --no-cache-dir)
cd "$work"
unset PYTHONPATH
# It runs beside the other tests: a few compilers at a time.
WYRL_BUILD_JOBS=${WYRL_BUILD_JOBS:-4} WYRL_SETUP_BUILD="$work/setup" "${pip[@]}" "$root[onnx]"
"${pip[@]}" "dask[array]" distributed pandas pytest
"$work/venv/bin/python" - <<'PY' | tee "$work/versions.txt"
import platform, sys
from importlib.metadata import version

import wyrl

assert wyrl.__file__.startswith(sys.prefix), wyrl.__file__
names = ["numpy", "scipy", "scikit-learn", "dask", "distributed", "pandas"]
names += ["onnx", "onnxruntime", "skl2onnx"]
print(
    "The current releases' environment: Python " + platform.python_version(),
    *(f"{name} {version(name)}" for name in names),
    sep=", ",
)
PY
