#!/usr/bin/env bash
# Times training and scoring with the default thread count against one
# thread on a machine that other processes keep busy, in three conditions:
# no load of its own making, a busy loop on every core, and several other
# trainings of this project with the default thread count. The loads start
# before each condition's rounds, are bounded in time by timeout and are
# ended by their process ids after the rounds. Each round runs every piece
# of work with OMP_NUM_THREADS=1 and with the default, in turn; the
# script prints each round's times and the median of default / one thread.
# Odd rounds run one thread first, even rounds the default first.
#
#   bench/busy.sh BUILD_DIR [ROUNDS] [OTHER_TRAININGS]
#
# The work: WYRLTrain -D 6 on 400 points of 30 values, WYRLTrain -D 4 on
# 4000 points of 30 values (the training call's time, as the program
# prints it), and WYRLPredict's scoring of 100,000 and of 300,000 points
# with the D 4 model (the scoring call's time: about 10 and 30 ms on one
# thread), and the whole WYRLPredict run on the 100,000 points, reading
# and writing included.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [ROUNDS] [OTHER_TRAININGS]}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/timing.sh"
rounds=${2:-5}
others=${3:-4}
cores=$(nproc)
unset OMP_NUM_THREADS  # the default: every hardware thread
# No load outlives this many seconds, whatever happens to this script.
limit=900

enter_work_dir

# Points of `d` values in -2..2 from a fixed generator (Park and Miller's),
# labelled by a curved boundary.
make_points() {
  awk -v n="$1" -v d="$2" -v seed="$3" 'BEGIN {
    x = seed; print n, d
    for (i = 0; i < n; ++i) {
      line = ""
      for (j = 0; j < d; ++j) {
        x = (x * 16807) % 2147483647
        v[j] = x / 2147483647 * 4 - 2
        line = line sprintf(" %.6f", v[j])
      }
      print ((sin(2 * v[0]) + v[1] * v[1] - 1 + 0.3 * v[2] * v[3] > 0) ? 1 : -1) line
    }
  }'
}
make_points 400 30 12345 > small.train
make_points 4000 30 54321 > large.train
make_points 100000 30 777 > score.test
make_points 300000 30 778 > score3.test
"$build/WYRLTrain" -D 4 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 large.train scorer > /dev/null

# The milliseconds that a program prints after its label.
ms_of() { awk -v label="$1" 'index($0, label " : ") == 1 { print $NF; exit }'; }
small() { "$build/WYRLTrain" -D 6 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 small.train m | ms_of "Training Time"; }
large() { "$build/WYRLTrain" -D 4 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 large.train m | ms_of "Training Time"; }
score() { "$build/WYRLPredict" scorer score.test -R result.txt | ms_of "Prediction Time"; }
score3() { "$build/WYRLPredict" scorer score3.test -R result.txt | ms_of "Prediction Time"; }
program() { echo "$(seconds "$build/WYRLPredict" scorer score.test -R result.txt) * 1000" | bc -l; }

start_busy_loops() {
  local c
  for ((c = 0; c < cores; ++c)); do
    timeout "$limit" sh -c 'while :; do :; done' &
    loads+=($!)
  done
}
start_trainings() {
  local k
  for ((k = 0; k < others; ++k)); do
    timeout "$limit" sh -c "while :; do \"$build/WYRLTrain\" -D 6 -lW 0.01 -lT 0.01 -lP 0.01 \
      -S 1 small.train other$k > /dev/null; done" &
    loads+=($!)
  done
}

measure() {
  local condition=$1 name
  sleep 1  # let the loads start
  echo "== $condition ($(uptime | sed 's/.*load/load/'))"
  for name in small large score score3 program; do
    local ones=() alls=() ratios=() r one all
    for ((r = 1; r <= rounds; ++r)); do
      # The second of two runs in a row is preempted more often under load,
      # so the order alternates between rounds.
      if ((r % 2)); then
        one=$(OMP_NUM_THREADS=1 "$name")
        all=$("$name")
      else
        all=$("$name")
        one=$(OMP_NUM_THREADS=1 "$name")
      fi
      ones+=("$one")
      alls+=("$all")
      ratios+=("$(echo "$all / $one" | bc -l)")
      printf '  %s round %d: one thread %.1f ms, default %.1f ms, %.2fx\n' "$name" "$r" "$one" \
        "$all" "${ratios[-1]}"
    done
    printf '%s, %s: medians: one thread %.1f ms, default %.1f ms; default / one thread %.2f (%.2f to %.2f)\n' \
      "$condition" "$name" "$(printf '%s\n' "${ones[@]}" | median)" \
      "$(printf '%s\n' "${alls[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)" \
      "$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)" \
      "$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)"
  done
}

echo "$cores cores; small: WYRLTrain -D 6 on 400 points, large: WYRLTrain -D 4 on 4000 points," \
  "score, score3: WYRLPredict on 100,000 and 300,000 points," \
  "program: the whole WYRLPredict run on 100,000"
measure "no added load"
start_busy_loops
measure "a busy loop on each of the $cores cores"
stop_loads
start_trainings
measure "$others other trainings (-D 6, default threads)"
stop_loads
