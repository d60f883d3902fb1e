#!/usr/bin/env bash
# Times the programs' independent jobs against one thread: WYRLTune's
# settings x folds and WYRLTrain -N's runs, on a few hundred points of the
# bundled example, with OMP_NUM_THREADS=1 and with the default thread count
# in turn, several rounds; prints each round's times and the median ratio.
#
#   bench/jobs.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/timing.sh"
enter_work_dir
{ echo "400 2"; sed -n 2,401p "$root/examples/moons.train"; } > points.train


measure() {
  local name=$1
  shift
  local ratios=() ones=() alls=()
  for ((r = 1; r <= rounds; ++r)); do
    local one all
    one=$(OMP_NUM_THREADS=1 seconds "$@")
    all=$(seconds "$@")
    ones+=("$one")
    alls+=("$all")
    ratios+=("$(echo "$one / $all" | bc -l)")
    printf '%s round %d: one thread %.2f s, default %.2f s, %.2fx\n' "$name" "$r" "$one" "$all" \
      "${ratios[-1]}"
  done
  printf '%s: medians: one thread %.2f s, default %.2f s, %.2fx faster (%d threads allowed)\n' \
    "$name" "$(printf '%s\n' "${ones[@]}" | median)" "$(printf '%s\n' "${alls[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$(nproc)"
}

measure "WYRLTune, 8 settings x 5 folds" \
  "$build/WYRLTune" -H 0 -E 0 -D 2,4 -l 0.1,0.01 -S 1,10 points.train
measure "WYRLTrain -N 8" \
  "$build/WYRLTrain" -D 4 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 -N 8 points.train m
