#!/usr/bin/env bash
# Times WYRLTune's search with successive halving against the exhaustive
# search (-H 0) and against the RBF SVM's GridSearchCV of
# examples/compare, on the comparison's sets and the checkerboard, and
# scores what each chose on the test part.
#
# Every program runs on every core, one after the other. Each round runs,
# for every set, each halving plan's WYRLTune, WYRLTune -H 0 and the SVM
# search; odd rounds in that order, even rounds in the reverse order, so a
# change of the machine's load over a round falls on every side alike.
# WYRLTune is timed with its final model (a ModelFile given), the SVM with
# its refit. The searches are reproducible to the byte, so the test
# accuracies come from the first round: the single model of the -N 1
# search (WYRLPredict), and the 5-model ensemble of a WYRLTune -N 5 search
# with its final models (WYRLPredict -N 5 -E 1), timed once.
#
# Usage: bench/tune_vs_svm.sh [BuildDir [WorkDir [Set ...]]]
#   BuildDir holds WYRLTune and WYRLPredict (default: build); WorkDir gets
#   the data and the logs (default: BuildDir/tune_vs_svm); the sets default
#   to examples/compare's four and the checkerboard.
# Environment:
#   ROUNDS    rounds (default 3);
#   PLANS     the halving sides, "label=WYRLTune ..." (default
#             "default=BuildDir/WYRLTune"): builds of WYRLTune with other
#             halving constants compare in the same rounds;
#   ENSEMBLE  0 skips the -N 5 searches (default 1);
#   SVM_JOBS  the SVM search's processes (default all).
# Prints Markdown: a table per set and side (median tuning seconds with the
# range and the load average, test accuracies), a table of each halving
# run's rungs (settings, jobs and wall time of each, then the final model),
# and each plan's standing against the aims (bench/tune_vs_svm.py).
set -euo pipefail
defaultWork=tune_vs_svm
sets_given=$(($# > 2 ? $# - 2 : 0))
source "$(dirname "$0")/../examples/compare/common.sh"
[ "$sets_given" -gt 0 ] || mapfile -t sets < <(/usr/bin/python3 "$here/sets.py" names all)
rounds=${ROUNDS:-3}
ensemble=${ENSEMBLE:-1}
read -r -a plans <<<"${PLANS:-default=$bin/WYRLTune}"
unset OMP_NUM_THREADS  # every core
raw="$work/raw.tsv"
: >"$raw"

load() { cut -d' ' -f1 /proc/loadavg; }

# Stamps each line with the seconds since the program started, so the
# rungs' wall times can be read from the log.
stamp() { perl -MTime::HiRes=time -ne 'BEGIN { $|= 1; $t0 = time } printf "%.3f %s", time - $t0, $_'; }

# tune LOG ARG...: runs WYRLTune ARG... with stamped output into LOG and
# prints the wall-clock seconds.
tune() {
  local log=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" 2>&1 | stamp >"$log"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# accuracy MODEL N: the test accuracy of the first N models (the ensemble's
# where N > 1).
accuracy() {
  if [ "$2" -gt 1 ]; then
    "$bin/WYRLPredict" "$1" test.txt -N "$2" -E 1 -R "$1.result" >/dev/null
    sed -n 's/^Ensemble Test Accuracy : //p' "$1.result"
  else
    "$bin/WYRLPredict" "$1" test.txt -R "$1.result" >/dev/null
    sed -n 's/^Average Test Accuracy : //p' "$1.result"
  fi
}

# side SET ROUND LABEL: one run of a side, a line of raw.tsv: set, side,
# round, seconds, load before, single accuracy, ensemble accuracy,
# ensemble seconds, log.
side() {
  local set=$1 round=$2 label=$3 binary options=() before secs acc1=- acc5=- secs5=- log
  before=$(load)
  if [ "$label" = svm ]; then
    read -r acc1 secs _ _ < <(/usr/bin/python3 "$here/sets.py" svm . "${SVM_JOBS:--1}")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$set" svm "$round" "$secs" "$before" \
      "$acc1" - - - >>"$raw"
    return
  fi
  if [ "$label" = exhaustive ]; then
    binary=$bin/WYRLTune
    options=(-H 0)
  else
    binary=${label#*=}
    label=${label%%=*}
  fi
  log="$PWD/$label.r$round.log"
  secs=$(tune "$log" "$binary" "${options[@]}" train.txt "$label.n1")
  if [ "$round" -eq 1 ]; then
    acc1=$(accuracy "$label.n1" 1)
    if [ "$ensemble" -ne 0 ]; then
      secs5=$(tune "$label.n5.log" "$binary" "${options[@]}" -N 5 train.txt "$label.n5")
      acc5=$(accuracy "$label.n5" 5)
    fi
  fi
  printf '%s\t%s\t%s\t%.3f\t%s\t%s\t%s\t%s\t%s\n' "$set" "$label" "$round" "$secs" "$before" \
    "$acc1" "$acc5" "$secs5" "$log" >>"$raw"
}

sides=("${plans[@]}" exhaustive svm)
for set in "${sets[@]}"; do
  dir="$work/$set"
  mkdir -p "$dir"
  cd "$dir"
  /usr/bin/python3 "$here/sets.py" split "$set" . "${SPLIT_SEED:-0}"
  for ((round = 1; round <= rounds; ++round)); do
    order=("${sides[@]}")
    if ((round % 2 == 0)); then
      order=()
      for ((i = ${#sides[@]} - 1; i >= 0; --i)); do order+=("${sides[i]}"); done
    fi
    for s in "${order[@]}"; do side "$set" "$round" "$s"; done
    echo "$set round $round done, load $(load)" >&2
  done
done
/usr/bin/python3 "$root/bench/tune_vs_svm.py" "$raw" "$(nproc)"
