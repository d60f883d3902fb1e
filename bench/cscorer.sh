#!/usr/bin/env bash
# Times the C scorer of WYRLConvert -C against WYRLPredict's scoring, both
# on one thread: 500,000 points of 20 values, D 3 and D 6 models. For
# WYRLPredict the figure is its "Prediction Time" (the scoring alone, not
# the reading and writing); for the C scorer the time of one
# bench_score_many call over the points held in memory (bench/cscorer_time.c,
# the best of five), compiled with gcc and clang at -O2 and -O3 with
# -ffp-contract=off. Prints the medians over the rounds, in nanoseconds a
# point, and the ratio of each to WYRLPredict's.
#
#   bench/cscorer.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/timing.sh"
enter_work_dir

points=500000
make_points "$points" 20 7 > test.data
make_points 20000 20 11 > train.data
compilers=()
for cc in gcc clang; do command -v "$cc" > /dev/null && compilers+=("$cc"); done
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for depth in 3 6; do
  "$build/WYRLTrain" -D "$depth" -lW 0.01 -lT 0.01 -lP 0.01 -S 1 -I 200 train.data "tree$depth" > /dev/null
  "$build/WYRLConvert" -C bench "tree$depth" bench.c > /dev/null
  programs=()
  for cc in "${compilers[@]}"; do
    for level in -O2 -O3; do
      "$cc" -std=c99 "$level" -ffp-contract=off -I. "$root/bench/cscorer_time.c" bench.c -o "time-$cc$level"
      programs+=("$cc$level")
    done
  done
  predict=()
  declare -A scorer=()
  for ((r = 1; r <= rounds; ++r)); do
    predict+=("$(OMP_NUM_THREADS=1 "$build/WYRLPredict" "tree$depth" test.data |
      sed -n 's/^Prediction Time : //p')")
    for p in "${programs[@]}"; do scorer[$p]+="$(./"time-$p" test.data | cut -d' ' -f1) "; done
  done
  base=$(printf '%s\n' "${predict[@]}" | median)
  printf 'D %d  WYRLPredict, one thread: %.1f ns a point\n' "$depth" "$(echo "$base * 1000000 / $points" | bc -l)"
  for p in "${programs[@]}"; do
    m=$(printf '%s\n' ${scorer[$p]} | median)
    printf 'D %d  C scorer, %-9s: %.1f ns a point, %.2f times WYRLPredict\n' "$depth" "$p" \
      "$(echo "$m * 1000000 / $points" | bc -l)" "$(echo "$m / $base" | bc -l)"
  done
  unset scorer
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
