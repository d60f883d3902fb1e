#!/usr/bin/env bash
# Training time against threads: WYRLTrain -D 3 (15000 iterations) on
# points of 20 values with OMP_NUM_THREADS set to each count of a list and
# with it unset (the default: every processor, the team measured), all of
# them in each round, the order turned round every other round so that no
# count always runs after the same one. Prints each round's Training Time
# (ms, as the program prints it), then for each count the median, and the
# median of its ratio to the fastest fixed count of the same round; the
# load average (uptime) before each data size and after the last.
#
#   bench/threads.sh BUILD_DIR [ROUNDS] [OTHER_TRAININGS] [POINTS ...]
#
# POINTS: the data sizes (default 20000 200000 2000000). OTHER_TRAININGS
# (default 0) other trainings of this project with default threads (D 3 on
# 20,000 points, one after the other in a loop each) run beside the sweep,
# bounded in time by timeout and ended by their process ids.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [ROUNDS] [OTHER_TRAININGS] [POINTS ...]}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/timing.sh"
rounds=${2:-5}
others=${3:-0}
shift $(($# < 3 ? $# : 3))
sizes=("$@")
((${#sizes[@]})) || sizes=(20000 200000 2000000)
cores=$(nproc)
counts=(1 2 4 6 8 12 "$cores")
limit=3600

enter_work_dir


# train_ms ENV_ARG...: the Training Time of one run on train.data, the
# program started by env with those arguments.
train_ms() {
  env "$@" "$build/WYRLTrain" -D 3 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 train.data m |
    awk 'index($0, "Training Time : ") == 1 { print $NF; exit }'
}

if ((others > 0)); then
  make_points 20000 20 3 > other.data
  for ((k = 0; k < others; ++k)); do
    timeout "$limit" sh -c "while :; do \"$build/WYRLTrain\" -D 3 -lW 0.01 -lT 0.01 -lP 0.01 \
      -S 1 other.data other$k > /dev/null; done" &
    loads+=($!)
  done
  sleep 1
fi

echo "$cores cores; WYRLTrain -D 3 on points of 20 values; $others other trainings beside"
for n in "${sizes[@]}"; do
  make_points "$n" 20 11 > train.data
  echo "== $n points ($(uptime | sed 's/.*load/load/'))"
  names=("${counts[@]}" default)
  for name in "${names[@]}"; do : > "times.$name"; : > "ratios.$name"; done
  for ((r = 1; r <= rounds; ++r)); do
    order=("${names[@]}")
    if ((r % 2 == 0)); then
      order=()
      for ((k = ${#names[@]} - 1; k >= 0; --k)); do order+=("${names[k]}"); done
    fi
    declare -A round=()
    for name in "${order[@]}"; do
      if [[ $name == default ]]; then
        round[$name]=$(train_ms -u OMP_NUM_THREADS)
      else
        round[$name]=$(train_ms OMP_NUM_THREADS="$name")
      fi
    done
    best=$(for c in "${counts[@]}"; do echo "${round[$c]}"; done | sort -g | head -1)
    line="  round $r:"
    for name in "${names[@]}"; do
      echo "${round[$name]}" >> "times.$name"
      echo "${round[$name]} / $best" | bc -l >> "ratios.$name"
      line+=" $name ${round[$name]}"
    done
    echo "$line"
    unset round
  done
  for name in "${names[@]}"; do
    printf '%s points, %s threads: median %.1f ms, against the round'"'"'s best fixed count %.2f\n' \
      "$n" "$name" "$(median < "times.$name")" "$(median < "ratios.$name")"
  done
done
echo "after: $(uptime | sed 's/.*load/load/')"
stop_loads
