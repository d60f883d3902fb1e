#!/usr/bin/env bash
# Even-against-odd handwritten digits: the 1797 8x8 images that Debian's
# python3-sklearn ships (digits.csv.gz), every third image a test point.
# Tunes and trains WYRL (one model, and an ensemble of 5) and, for comparison,
# LIBSVM's RBF SVM (5-fold grid over C and gamma) and LIBLINEAR (C chosen by
# its own 5-fold search), then prints test accuracy and times.
#
# Usage: examples/digits/run.sh [BuildDir [WorkDir]]
#   BuildDir holds WYRLConvert, WYRLTune, WYRLTrain and WYRLPredict
#   (default: build); WorkDir receives the data, models and logs
#   (default: BuildDir/digits).
# Needs: python3-sklearn (for the data), libsvm-tools, liblinear-tools.
# Every program runs on one core (OMP_NUM_THREADS=1), as LIBSVM and LIBLINEAR do;
# WYRL's tuning is also timed on all cores, where its settings x folds run
# side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build}" && pwd)
work=${2:-$bin/digits}
csv=${DIGITS_CSV:-/usr/lib/python3/dist-packages/sklearn/datasets/data/digits.csv.gz}
export OMP_NUM_THREADS=1
mkdir -p "$work"
cd "$work"

# Data: features scaled from 0..16 to 0..1, label +1 for an even digit.
zcat "$csv" | awk -F, '{
  out = (NR % 3 == 0) ? "test.svm" : "train.svm"
  line = ($65 % 2 == 0) ? "+1" : "-1"
  for (j = 1; j <= 64; j++) if ($j != 0) line = line " " j ":" $j / 16
  print line > out }'
"$bin/WYRLConvert" -d 64 train.svm train.txt >/dev/null
"$bin/WYRLConvert" -d 64 test.svm test.txt >/dev/null
# The test set 50 times over, to time prediction well above start-up costs.
for _ in $(seq 50); do cat test.svm; done >big.svm
"$bin/WYRLConvert" -d 64 big.svm big.txt >/dev/null
big=$(wc -l <big.svm)

source "$root/examples/seconds.sh"
fmt() { printf "%.${2:-1}f" "$1"; }
per_point_us() { echo "$1 * 1000000 / $big" | bc -l; }

# WYRL, one model and an ensemble of 5, each tuned on the grid of 27 settings
# that the table in the README was measured with (WYRLTune's default grid and
# search then; examples/compare/run.sh measures today's).
grid=(-D 2,4,6 -l 0.1,0.01,0.001 -S 0.1,1,10 -E 0)
declare -A acc tune tuneall train predict scoring
for n in 1 5; do
  tune[wyrl$n]=$(seconds tune$n.log "$bin/WYRLTune" "${grid[@]}" -N "$n" train.txt)
  tuneall[wyrl$n]=$(seconds tuneall$n.log env -u OMP_NUM_THREADS "$bin/WYRLTune" "${grid[@]}" -N "$n" train.txt)
  if ! cmp -s <(grep '^Best setting' tune$n.log) <(grep '^Best setting' tuneall$n.log); then
    echo "WYRLTune chose differently on all cores" >&2
    exit 1
  fi
  command=$(sed -n 's/^WYRLTrain command : WYRLTrain //p' tune$n.log)
  eval "set -- $command"
  train[wyrl$n]=$(seconds train$n.log "$bin/WYRLTrain" "$@" wyrl$n)
  ensemble=()
  [ "$n" -gt 1 ] && ensemble=(-E 1)
  "$bin/WYRLPredict" wyrl$n test.txt -N "$n" "${ensemble[@]}" -R result$n.txt >predict$n.log
  if [ "$n" -gt 1 ]; then
    acc[wyrl$n]=$(sed -n 's/^Ensemble Test Accuracy : //p' result$n.txt)
  else
    acc[wyrl$n]=$(sed -n 's/^Average Test Accuracy : //p' result$n.txt)
  fi
  predict[wyrl$n]=$(seconds bigpredict$n.log "$bin/WYRLPredict" wyrl$n big.txt -N "$n" "${ensemble[@]}" -R bigresult$n.txt)
  # The scoring alone, as WYRLPredict times it, summed over the models.
  scoring[wyrl$n]=$(awk '/^Prediction Time : / { t += $4 } END { printf "%.6f", t / 1000 }' bigpredict$n.log)
done

# LIBSVM: RBF kernel, C and gamma by the grid tool's 5-fold search.
tune[svm]=$(seconds svm-grid.log svm-grid -svmtrain "$(command -v svm-train)" -gnuplot null -out null train.svm)
read -r c g _ < <(tail -n 1 svm-grid.log)
train[svm]=$(seconds svm-train.log svm-train -q -c "$c" -g "$g" train.svm svm.model)
svm-predict test.svm svm.model svm.out >svm-predict.log
acc[svm]=$(sed -n 's/^Accuracy = \([0-9.]*\)%.*/\1/p' svm-predict.log)
predict[svm]=$(seconds svm-bigpredict.log svm-predict big.svm svm.model svm-big.out)
vectors=$(sed -n 's/^total_sv //p' svm.model)

# LIBLINEAR: L2-regularised L2-loss SVM, C by its own 5-fold search.
tune[linear]=$(seconds liblinear-search.log liblinear-train -C -s 2 train.svm)
C=$(sed -n 's/^Best C = \([^ ]*\).*/\1/p' liblinear-search.log)
train[linear]=$(seconds liblinear-train.log liblinear-train -q -s 2 -c "$C" train.svm linear.model)
liblinear-predict test.svm linear.model linear.out >liblinear-predict.log
acc[linear]=$(sed -n 's/^Accuracy = \([0-9.]*\)%.*/\1/p' liblinear-predict.log)
predict[linear]=$(seconds liblinear-bigpredict.log liblinear-predict big.svm linear.model linear-big.out)

best1=$(sed -n 's/^Best setting : //p' tune1.log)
best5=$(sed -n 's/^Best setting : //p' tune5.log)
echo "Train $(wc -l <train.svm) points, test $(wc -l <test.svm) points, 64 features; one core."
echo "| Method | Setting | Test accuracy (%) | Tuning (s) | Tuning, all $(env -u OMP_NUM_THREADS nproc) cores (s) | Training (s) | Prediction (us per point) | Scoring alone (us per point) |"
echo "|---|---|---|---|---|---|---|---|"
row() {
  local alone=- all=-
  [ -n "${scoring[$3]:-}" ] && alone=$(fmt "$(per_point_us "${scoring[$3]}")" 2)
  [ -n "${tuneall[$3]:-}" ] && all=$(fmt "${tuneall[$3]}")
  echo "| $1 | $2 | $(fmt "${acc[$3]}" 2) | $(fmt "${tune[$3]}") | $all | $(fmt "${train[$3]}" 2) | $(fmt "$(per_point_us "${predict[$3]}")" 2) | $alone |"
}
row "WYRL, 1 model" "${best1% (*}" wyrl1
row "WYRL, ensemble of 5" "${best5% (*}" wyrl5
row "LIBSVM, RBF kernel" "-c $c -g $g ($vectors support vectors)" svm
row "LIBLINEAR, L2-loss SVM" "-s 2 -c $C" linear
echo "Tuning, training and prediction: wall-clock time of the whole program (prediction of $big points, reading included); scoring alone: WYRLPredict's own Prediction Time."
