#!/usr/bin/env bash
# WYRL's tuned 5-model ensemble against an RBF SVM tuned by the same kind of
# search, on public two-class sets that Debian packages ship: each set split
# once into stratified 70/30 training and test parts and scaled to 0..1 on the
# training part (examples/compare/sets.py). Both methods are tuned by 5-fold
# stratified cross-validation on the training part alone and tested once:
#   WYRL: WYRLTune -N 5 (default grid and edge extension), then the printed
#         WYRLTrain command with -N 5, then WYRLPredict -N 5 -E 1;
#   SVM:  scikit-learn's SVC (RBF kernel) over LIBSVM's guide grid of C and
#         gamma (110 settings) with GridSearchCV, refitted on the whole part.
# Prints a Markdown table: test accuracies and tuning wall times.
#
# Usage: examples/compare/run.sh [BuildDir [WorkDir [Set ...]]]
#   BuildDir holds WYRLTune, WYRLTrain and WYRLPredict (default: build);
#   WorkDir receives the data, models and logs (default: BuildDir/compare);
#   the sets default to all that sets.py names. SPLIT_SEED (default 0) draws
#   the splits.
# Needs: python3-sklearn, liblinear-tools (heart_scale). Every program uses
# every core it is given (OMP_NUM_THREADS for WYRL, SVM_JOBS processes for the
# SVM search, default all).
set -euo pipefail
defaultWork=compare
source "$(dirname "$0")/common.sh"

echo "| Set | Training / test points, features | WYRL setting (5-model ensemble) | Settings searched | WYRL test accuracy (%) | WYRL tuning (s) | SVM C, gamma | SVM test accuracy (%) | SVM tuning (s) |"
echo "|---|---|---|---|---|---|---|---|---|"
for set in "${sets[@]}"; do
  dir="$work/$set"
  mkdir -p "$dir"
  cd "$dir"
  /usr/bin/python3 "$here/sets.py" split "$set" . "${SPLIT_SEED:-0}"
  read -r svmAccuracy svmSeconds c gamma < <(/usr/bin/python3 "$here/sets.py" svm . "${SVM_JOBS:--1}")
  tune=$(seconds tune.log "$bin/WYRLTune" -N 5 train.txt)
  command=$(sed -n 's/^WYRLTrain command : WYRLTrain //p' tune.log)
  eval "set -- $command"
  "$bin/WYRLTrain" "$@" wyrl >train.log
  "$bin/WYRLPredict" wyrl test.txt -N 5 -E 1 -R result.txt >predict.log
  accuracy=$(sed -n 's/^Ensemble Test Accuracy : //p' result.txt)
  best=$(sed -n 's/^Best setting : \(.*\) (mean.*/\1/p' tune.log)
  # Each setting once, though halving runs the best at several rungs.
  searched=$(sed -n 's/^\[[^]]*\] \(.*\) : folds.*/\1/p' tune.log | sort -u | wc -l)
  read -r points features < <(head -n 1 train.txt)
  testPoints=$(head -n 1 test.txt | cut -d' ' -f1)
  printf '| %s | %s / %s, %s | %s | %s | %.2f | %.0f | %s, %s | %.2f | %.1f |\n' "$set" \
    "$points" "$testPoints" "$features" "$best" "$searched" "$accuracy" "$tune" "$c" "$gamma" \
    "$svmAccuracy" "$svmSeconds"
done
