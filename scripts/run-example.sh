#!/usr/bin/env bash
# Builds the programs, trains a depth-3 tree on the bundled half-moons data
# and scores the test file with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-packages.sh" g++ cmake make

# A folder of its own: the options it builds with stay in that folder's
# CMake cache and never reach the README's own build/.
build="$root/build-example"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWYRL_BUILD_TESTS=OFF -DWYRL_BUILD_MEX=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target WYRLTrain WYRLPredict >/dev/null

work="$build/example"
mkdir -p "$work"
cd "$work"
"$build/WYRLTrain" -D 3 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 -N 1 "$root/examples/moons.train" moons
"$build/WYRLPredict" moons "$root/examples/moons.test"
echo "Models, scores and Result.txt are in $work"
