#!/usr/bin/env bash
# Times the programs as whole processes where text input and output are
# the cost: WYRLPredict scoring 500,000 points of 20 values with a D 3 model
# (read, score, write the output file) and WYRLTrain -I 0 on 200,000 points
# (read the data, write a tiny model). Each round runs the build under test
# and a reference build in turn (and the build under test with
# OMP_NUM_THREADS=1), so that the ratios hold when the machine's speed
# drifts; prints each round's times and the medians of the ratios, and the
# load average before and after.
#
#   bench/io.sh BUILD_DIR REFERENCE_BUILD_DIR [ROUNDS]
#
# REFERENCE_BUILD_DIR is a build of the version to compare with (the same
# build twice compares a build with itself). The data files are made once,
# with a fixed generator, in a temporary folder removed at the end.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR REFERENCE_BUILD_DIR [ROUNDS]}" && pwd)
reference=$(cd "${2:?usage: $0 BUILD_DIR REFERENCE_BUILD_DIR [ROUNDS]}" && pwd)
rounds=${3:-7}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/timing.sh"
enter_work_dir

make_points 500000 20 7 > test.data
make_points 200000 20 11 > train.data
"$build/WYRLTrain" -D 3 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 -I 200 train.data tree > /dev/null


# measure NAME ARGS...: the program NAME of each build with ARGS.
measure() {
  local name=$1
  shift
  local news=() refs=() ones=() ratios=() oneRatios=()
  for ((r = 1; r <= rounds; ++r)); do
    local new ref one
    ref=$(seconds "$reference/$name" "$@")
    new=$(seconds "$build/$name" "$@")
    one=$(OMP_NUM_THREADS=1 seconds "$build/$name" "$@")
    refs+=("$ref")
    news+=("$new")
    ones+=("$one")
    ratios+=("$(echo "$new / $ref" | bc -l)")
    oneRatios+=("$(echo "$new / $one" | bc -l)")
    printf '%s round %d: reference %.3f s, this build %.3f s (%.2fx), on one thread %.3f s\n' \
      "$name" "$r" "$ref" "$new" "${ratios[-1]}" "$one"
  done
  printf '%s %s: medians: reference %.3f s, this build %.3f s, on one thread %.3f s;' \
    "$name" "$*" "$(printf '%s\n' "${refs[@]}" | median)" "$(printf '%s\n' "${news[@]}" | median)" \
    "$(printf '%s\n' "${ones[@]}" | median)"
  printf ' this build / reference %.3f, default / one thread %.3f (%d threads allowed)\n' \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${oneRatios[@]}" | median)" \
    "$(nproc)"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
measure WYRLPredict tree test.data
measure WYRLTrain -D 3 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 -I 0 train.data small
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
