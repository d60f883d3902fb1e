#!/usr/bin/env bash
# Builds the fuzz targets of the readers (dense data, models, sparse text,
# the format told from a data file's first lines, model set descriptions,
# .npy headers) with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time from the test
# fixtures. A crash, hang, leak or sanitizer report ends the script with a
# non-zero status; the input that caused it is left in OUTPUT_DIR/crashes.
#
#   scripts/fuzz.sh OUTPUT_DIR [SECONDS_PER_TARGET]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: $0 OUTPUT_DIR [SECONDS_PER_TARGET]}
seconds=${2:-25}
mkdir -p "$out/obj" "$out/crashes"
cxx=${WYRL_FUZZ_CXX:-clang++}

# The readers' exact-results flags (src/core/exact-flags.txt, read by every
# build), the sanitizers, and coverage for the fuzzer. The core's OpenMP
# pragmas are not needed here.
read -r -d '' -a exact <"$root/src/core/exact-flags.txt" || true
[[ ${#exact[@]} -gt 0 ]] || { echo "$0: src/core/exact-flags.txt states no flags" >&2; exit 1; }
flags=(-std=c++17 -O1 -g "${exact[@]}" -Wno-unknown-pragmas
       -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
       -I"$root/include" -I"$root/src/core")

objects=()
while IFS= read -r source || [[ -n $source ]]; do
  source=${source%$'\r'}
  [[ -z $source ]] && continue
  object="$out/obj/$(basename "$source" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$root/$source" -o "$object"
  objects+=("$object")
done <"$root/src/core/sources.txt"

status=0
for target in fuzz_read_data fuzz_read_model fuzz_read_sparse fuzz_data_format fuzz_read_description \
    fuzz_read_npy; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$target.cpp" "${objects[@]}" -o "$out/$target"
  corpus="$out/corpus_$target"
  mkdir -p "$corpus"
  seeds=("$root/tests/fixtures")
  [[ $target == fuzz_read_model ]] && seeds=("$root/fuzz/models")
  [[ $target == fuzz_read_sparse ]] && seeds=("$root/fuzz/sparse" "$root/tests/fixtures")
  [[ $target == fuzz_read_description ]] && seeds=("$root/fuzz/descriptions")
  [[ $target == fuzz_read_npy ]] && seeds=("$root/fuzz/npy")
  [[ $target == fuzz_data_format ]] && seeds=("$root/fuzz/formats" "$root/fuzz/sparse" "$root/tests/fixtures")
  echo "Fuzzing $target for $seconds s"
  if ! "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/crashes/$target-" "$corpus" "${seeds[@]}" >"$out/$target.log" 2>&1; then
    echo "$target failed; see $out/$target.log and $out/crashes" >&2
    tail -n 30 "$out/$target.log" >&2
    status=1
  fi
done
exit $status
