#!/usr/bin/env bash
# Builds everything and runs every test: once in a Release build (with the
# Octave plug-ins, the Windows build cross-built and run under Wine, and the
# Python package, its pip install included, and the tangent on all 2^32
# floats; the Python tests run on Debian's NumPy, SciPy, scikit-learn and
# Dask, and again on the package index's current releases in a virtual
# environment that a plain pip install makes), once more with
# AddressSanitizer and UndefinedBehaviorSanitizer (without the Python
# package, whose interpreter is not built with them),
# then the readers' fuzz targets for about a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-packages.sh" g++ cmake make pkg-config googletest libgtest-dev libbenchmark-dev \
  octave liboctave-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  clang libclang-rt-14-dev \
  python3-dev python3-pybind11 pybind11-dev python3-numpy python3-scipy python3-sklearn \
  python3-pytest python3-dask python3-distributed python3-matplotlib python3-venv \
  python3-setuptools python3-wheel
# Wine runs the Windows build; where it cannot be installed the Windows
# build is still cross-built and checked, and the runs are left out.
windows_note=""
if ! "$root/scripts/ensure-packages.sh" wine64; then
  windows_note="Skipping the Windows tests under Wine: Wine (Debian: wine64) cannot be installed here."
  echo "$windows_note"
fi
# WYRL_JOBS: the compilers and tests run at once (default: one per core).
jobs=${WYRL_JOBS:-$(nproc)}

build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWYRL_BUILD_BENCHMARKS=ON \
  -DWYRL_EXHAUSTIVE_TESTS=ON
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs")
current="$build/python/current/versions.txt"
[ ! -f "$current" ] || cat "$current"

asan="$root/build-test-asan"
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWYRL_SANITIZE=ON
cmake --build "$asan" -j "$jobs"
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")

"$root/scripts/fuzz.sh" "$root/build-fuzz" 20
[ -z "$windows_note" ] || echo "$windows_note"
echo "All tests passed."
