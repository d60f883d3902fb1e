#!/usr/bin/env bash
# The worked examples of the README, measured: all ten digits at the console
# against LIBSVM's svm-train/svm-predict, class weights on an imbalanced
# breast-cancer set, probabilities and their log-loss, the ten classes'
# trainings side by side on the cores, and the console's accuracy beside the
# Python estimator's with the same settings.
#
# Usage: bench/examples.sh [BuildDir [WorkDir]]
#   BuildDir holds the programs and python/ (default: build); WorkDir gets the
#   data, models and logs (default: BuildDir/examples).
# Environment: ROUNDS, the rounds of one thread against every core (default 5).
# Needs Debian's python3-sklearn under /usr/bin/python3; installs
# libsvm-tools with apt-get when svm-train is missing (as root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build}" && pwd)
work=${2:-$bin/examples}
rounds=${ROUNDS:-5}
source "$root/bench/timing.sh"
export PYTHONPATH="$bin/python${PYTHONPATH:+:$PYTHONPATH}"
helper() { /usr/bin/python3 "$root/bench/examples.py" "$@"; }
if ! command -v svm-train >/dev/null; then
  apt-get install -y libsvm-tools >/dev/null
fi
mkdir -p "$work"
cd "$work"
echo "Machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
helper data .

# Reads "Key : value" or "Key :value" from a result file or a log.
field() { sed -n "s/^$2 *: *//p" "$1" | head -1; }

echo
echo "## Ten digits at the console, beside LIBSVM"
digits=(-D 4 -lW 0.01 -lT 0.01 -lP 0.01 -S 10 -d 64)
echo "WYRLTrain ${digits[*]} (the setting of the README's Python example, by hand)"
secs=$(seconds "$bin/WYRLTrain" "${digits[@]}" digits.train digits)
"$bin/WYRLPredict" digits digits.test -R digits.result >/dev/null
printf '| WYRL, 1 model | %s %% | %.2f s |\n' "$(field digits.result 'Average Test Accuracy')" "$secs"
secs=$(seconds "$bin/WYRLTrain" "${digits[@]}" -N 5 digits.train digits5)
"$bin/WYRLPredict" digits5 digits.test -N 5 -E 1 -R digits5.result >/dev/null
printf '| WYRL, 5 models (-N 5, -E 1) | %s %% | %.2f s |\n' \
  "$(field digits5.result 'Ensemble Test Accuracy')" "$secs"
svm() {  # svm FILE NAME OPTION...: trains and tests one LIBSVM model, prints a row
  local file=$1 name=$2 secs
  shift 2
  secs=$(seconds svm-train -q "$@" digits.train "$file")
  printf '| LIBSVM RBF %s | %s | %.2f s |\n' "$name" \
    "$(svm-predict digits.test "$file" /dev/null | sed -n 's/^Accuracy = \([0-9.]*%\).*/\1/p')" "$secs"
}
svm svm.default "defaults (-c 1, gamma 1/features)"
# A small grid: 5-fold cross-validation accuracy of svm-train -v 5.
best=0 bestc= bestg=
for c in 1 10 100; do
  for g in 0.01 0.03 0.1; do
    cv=$(svm-train -q -v 5 -c $c -g $g digits.train | sed -n 's/.*Accuracy = \([0-9.]*\)%.*/\1/p')
    if (($(echo "$cv > $best" | bc -l))); then best=$cv bestc=$c bestg=$g; fi
  done
done
svm svm.grid "grid best (-c $bestc -g $bestg, 5-fold $best %)" -c "$bestc" -g "$bestg"

echo
echo "## Weights: breast-cancer, positives cut to 1:10"
helper weights . "$bin"

echo
echo "## Probabilities: ten digits, WYRLTrain -b 1 and WYRLPredict -b 1"
"$bin/WYRLTrain" "${digits[@]}" digits.train.dense dense >/dev/null
"$bin/WYRLPredict" dense digits.test -R dense.result >/dev/null
"$bin/WYRLTrain" "${digits[@]}" -b 1 digits.train.dense dense.b >/dev/null
"$bin/WYRLPredict" dense.b digits.test -b 1 -R dense.b.result >/dev/null
helper logloss .
/usr/bin/python3 "$root/bench/calibration.py" --set digits

echo
echo "## The ten classes side by side: one thread against every core"
ones=() alls=() ratios=()
for ((r = 1; r <= rounds; ++r)); do
  one=$(OMP_NUM_THREADS=1 seconds "$bin/WYRLTrain" "${digits[@]}" digits.train t1)
  all=$(seconds env -u OMP_NUM_THREADS "$bin/WYRLTrain" "${digits[@]}" digits.train tall)
  ones+=("$one") alls+=("$all") ratios+=("$(echo "$one / $all" | bc -l)")
done
aim=$(echo "0.5 * $(($(nproc) < 10 ? $(nproc) : 10))" | bc -l)
printf 'medians of %d rounds: one thread %.2f s, every core %.2f s, speed-up %.2fx (aim %.1fx), load %s\n' \
  "$rounds" "$(printf '%s\n' "${ones[@]}" | median)" "$(printf '%s\n' "${alls[@]}" | median)" \
  "$(printf '%s\n' "${ratios[@]}" | median)" "$aim" "$(cut -d' ' -f1 /proc/loadavg)"
for k in 0 1 2 3 4 5 6 7 8 9; do cmp t1.$k.model1 tall.$k.model1; done
echo "one thread and every core wrote the same model files"

echo
echo "## The console's accuracy beside WYRLClassifier's, same settings and seed"
helper same .
