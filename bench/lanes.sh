#!/bin/bash
# The sixteen-lane kernels against the eight-lane ones in whole trainings:
# WYRLTrain on one thread with WYRL_VECTOR_LANES unset (the default lanes)
# and set to 8, alternated in each round, on 40,000 points of 20 values and
# 3,000 of 784 at D 3 and D 6; the medians of the wall-clock seconds and of
# the ratios, and whether the two model files are the same bytes.
# Usage: bench/lanes.sh BUILD_DIR [ROUNDS]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [ROUNDS]" >&2
  exit 2
fi
train=$(realpath "$1")/WYRLTrain
rounds=${2:-7}
source "$(dirname "$0")/timing.sh"
enter_work_dir

# points values seed: random values from -2 to 2, a non-linear boundary.
make_data() {
  awk -v n="$1" -v d="$2" -v seed="$3" 'BEGIN {
    srand(seed); print n, d
    for (i = 0; i < n; ++i) {
      line = ""
      for (j = 1; j <= d; ++j) { v[j] = 4 * rand() - 2; line = line sprintf(" %.5f", v[j]) }
      print (sin(2 * v[1]) + v[2] * v[2] - 1 + 0.3 * v[d] > 0 ? 1 : -1) line
    }
  }'
}
make_data 40000 20 1 > d20.txt
make_data 3000 784 2 > d784.txt

echo "D values iterations eight_s default_s default/eight same_model"
for c in "3 20 30000" "3 784 12000" "6 20 8000" "6 784 2000"; do
  set -- $c
  args=(-D "$1" -lW 0.01 -lT 0.01 -lP 0.01 -S 1 -I "$3" "d$2.txt")
  : > eight; : > chosen; : > ratios
  for ((r = 0; r < rounds; ++r)); do
    e=$(seconds env WYRL_VECTOR_LANES=8 OMP_NUM_THREADS=1 "$train" "${args[@]}" m8)
    d=$(seconds env -u WYRL_VECTOR_LANES OMP_NUM_THREADS=1 "$train" "${args[@]}" md)
    echo "$e" >> eight; echo "$d" >> chosen; echo "$d / $e" | bc -l >> ratios
  done
  same=$(cmp -s m8.model1 md.model1 && echo yes || echo no)
  printf "%s %s %s %.3f %.3f %.3f %s\n" "$1" "$2" "$3" "$(median < eight)" "$(median < chosen)" \
    "$(median < ratios)" "$same"
done
