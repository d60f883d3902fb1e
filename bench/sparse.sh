#!/usr/bin/env bash
# The sparse path against the dense path, and LIBLINEAR beside both.
#
#   bench/sparse.sh BUILD_DIR [ROUNDS]
#
# 1. Generated text-like data (bench/make_sparse_data.py, made here and
#    removed at the end): 5,000 training and 5,000 test points of 20,000
#    features with 50 non-zeros each. WYRLTrain -D 2 -I 3000 (regularisers
#    0.01, Sigma 1) on the sparse
#    file and on its dense conversion (WYRLConvert), the dense file once
#    more on one thread (OMP_NUM_THREADS=1, as the sparse path runs here),
#    and liblinear-train with its defaults on the sparse file, in turn in
#    every round. Per
#    round: the program's Training Time, the whole process's wall time and
#    peak memory; then the test accuracy of each model (WYRLPredict on the
#    test file in the training file's format; liblinear-predict).
# 2. heart_scale, the example that liblinear-tools ships (270 points, 13
#    features, sparse format): odd lines train, even lines test; WYRL with
#    the setting that WYRLTune picks on the training half, on the sparse
#    file and on its dense conversion, and LIBLINEAR with its defaults.
# Prints each round, then the medians and the sparse path's ratios to the
# dense path's.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-packages.sh" time bc liblinear-tools
heart=${HEART_SCALE:-/usr/share/doc/liblinear-tools/examples/heart_scale}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
settings=(-D 2 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 -I 3000)

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs a command with its output in $1.log; sets wall (s), peak (MB) and,
# for WYRLTrain, training (s).
run() {
  local log=$1 start end
  shift
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$log.time" "$@" >"$log.log" 2>&1
  end=$(date +%s.%N)
  wall=$(echo "$end - $start" | bc -l)
  peak=$(echo "$(cat "$log.time") / 1024" | bc -l)
  training=$(awk '/^Training Time : / { printf "%.6f", $4 / 1000 }' "$log.log")
}

# Measures WYRL on the sparse file $1.svm and the dense file $1.txt, and
# LIBLINEAR on $1.svm, rounds times in turn; then the test accuracies on
# $2.svm and $2.txt.
compare() {
  local train=$1 test=$2 r
  local -a sparseTrain denseTrain sparseWall denseWall sparsePeak densePeak linearWall linearPeak
  local -a oneTrain
  for ((r = 1; r <= rounds; ++r)); do
    run dense "$build/WYRLTrain" "${settings[@]}" "$train.txt" dense
    denseTrain+=("$training") denseWall+=("$wall") densePeak+=("$peak")
    run one env OMP_NUM_THREADS=1 "$build/WYRLTrain" "${settings[@]}" "$train.txt" one
    oneTrain+=("$training")
    run sparse "$build/WYRLTrain" "${settings[@]}" "$train.svm" sparse
    sparseTrain+=("$training") sparseWall+=("$wall") sparsePeak+=("$peak")
    run linear liblinear-train -q "$train.svm" linear.model
    linearWall+=("$wall") linearPeak+=("$peak")
    printf '%s round %d: training dense %.3f s (one thread %.3f s), sparse %.3f s; process dense %.2f s %.0f MB, sparse %.2f s %.1f MB, LIBLINEAR %.3f s %.1f MB (load %s)\n' \
      "$train" "$r" "${denseTrain[-1]}" "${oneTrain[-1]}" "${sparseTrain[-1]}" "${denseWall[-1]}" "${densePeak[-1]}" \
      "${sparseWall[-1]}" "${sparsePeak[-1]}" "$wall" "$peak" "$(cut -d' ' -f1 /proc/loadavg)"
  done
  for kind in dense sparse; do
    local file=$test.svm
    [ "$kind" = dense ] && file=$test.txt
    "$build/WYRLPredict" "$kind" "$file" -R "$kind.result" >/dev/null
    accuracy[$kind]=$(sed -n 's/^Average Test Accuracy : //p' "$kind.result")
  done
  liblinear-predict "$test.svm" linear.model linear.out >linear.log
  local linearAccuracy
  linearAccuracy=$(sed -n 's/^Accuracy = \([0-9.]*\)%.*/\1/p' linear.log)
  local dt ot st dw sw dp sp lw lp
  dt=$(printf '%s\n' "${denseTrain[@]}" | median) st=$(printf '%s\n' "${sparseTrain[@]}" | median)
  ot=$(printf '%s\n' "${oneTrain[@]}" | median)
  dw=$(printf '%s\n' "${denseWall[@]}" | median) sw=$(printf '%s\n' "${sparseWall[@]}" | median)
  dp=$(printf '%s\n' "${densePeak[@]}" | median) sp=$(printf '%s\n' "${sparsePeak[@]}" | median)
  lw=$(printf '%s\n' "${linearWall[@]}" | median) lp=$(printf '%s\n' "${linearPeak[@]}" | median)
  printf '%s, medians of %d rounds:\n' "$train" "$rounds"
  printf '  WYRL dense:  training %.3f s (one thread %.3f s), process %.2f s, peak %.1f MB, test accuracy %.2f %%\n' \
    "$dt" "$ot" "$dw" "$dp" "${accuracy[dense]}"
  printf '  WYRL sparse: training %.3f s (%.4fx dense, %.4fx dense on one thread), process %.2f s (%.4fx), peak %.1f MB, test accuracy %.2f %%\n' \
    "$st" "$(echo "$st / $dt" | bc -l)" "$(echo "$st / $ot" | bc -l)" "$sw" "$(echo "$sw / $dw" | bc -l)" "$sp" "${accuracy[sparse]}"
  printf '  LIBLINEAR:   process %.3f s, peak %.1f MB, test accuracy %.2f %%\n' "$lw" "$lp" "$linearAccuracy"
}
declare -A accuracy

"$root/bench/make_sparse_data.py" 5000 20000 50 1 generated.svm
"$root/bench/make_sparse_data.py" 5000 20000 50 2 generated-test.svm
"$build/WYRLConvert" -d 20000 generated.svm generated.txt >/dev/null
"$build/WYRLConvert" -d 20000 generated-test.svm generated-test.txt >/dev/null
# Both files have 20,000 features, whatever their largest index.
settings+=(-d 20000)
compare generated generated-test

# heart_scale: the setting chosen by WYRLTune's cross-validation on the
# training half, from a grid that reaches the strong regularisers that so
# small and nearly linear a problem needs.
awk 'NR % 2 == 1' "$heart" >heart.svm
awk 'NR % 2 == 0' "$heart" >heart-test.svm
"$build/WYRLConvert" -d 13 heart.svm heart.txt >/dev/null
"$build/WYRLConvert" -d 13 heart-test.svm heart-test.txt >/dev/null
best=$("$build/WYRLTune" -D 0,1,2 -l 10,1,0.1 -S 0.1,1 -d 13 heart.svm |
  sed -n 's/^WYRLTrain command : WYRLTrain //p')
read -r -a settings <<<"${best% *}"
echo "heart_scale: WYRLTune chose ${settings[*]}"
compare heart heart-test
