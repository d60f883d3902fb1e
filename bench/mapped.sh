#!/bin/sh
# Training on a file larger than the memory it may use: a .npy file of
# POINTS x 20 float32 rows (50,000,000 by default: 4 GB), trained at depth
# 3 from a mapping (_core.fit_rows, pages touched a stretch ahead)
#   - in memory (the file read into the process first), ITERATIONS iterations;
#   - mapped, the file in the page cache, ITERATIONS iterations;
#   - mapped inside a memory cgroup capped at 1 GB (cgroup v1, as root), the
#     file's pages dropped from the page cache first, COLD iterations;
# and the disk's random 4 KiB read rate (fio, direct I/O, queue depths 1 and
# 32), from which the time of the row reads alone: COLD x sqrt(POINTS) reads.
# Each training prints the SHA-256 of its models' bytes: the same in every way.
# Then WYRLTrain on the .npy file, COLD iterations, process start to model
# written: the file in the page cache, then in the same cgroup with the
# pages dropped first (its model's SHA-256 the same): BUILD's, and with
# WYRL_BEFORE_BUILD that build's beside it in the cgroup.
#
#   bench/mapped.sh BUILD [POINTS] [ITERATIONS] [COLD] [STRETCH]
#
# STRETCH (4) is the iterations whose rows are touched together in the
# cgroup (the core cuts a stretch to 128 MB of pages where the rows are
# mostly not in memory: three stretches' rows must stay in memory beside
# the rest).
#
# The files go to a folder under /tmp (WYRL_BENCH_DIR), which is removed
# after; df tells whether it has room.
set -eu
build=$(cd "$1" && pwd)
points=${2:-50000000}
iterations=${3:-3000}
cold=${4:-200}
stretch=${5:-4}
here=$(cd "$(dirname "$0")" && pwd)
dir=${WYRL_BENCH_DIR:-/tmp/wyrl-mapped}
cgroup=/sys/fs/cgroup/memory/wyrl-bench
export PYTHONPATH="$build/python"
python=${PYTHON:-/usr/bin/python3}

mkdir -p "$dir"
trap 'rm -rf "$dir"; [ -d "$cgroup" ] && rmdir "$cgroup" 2>/dev/null || true' EXIT
need=$((points * 21 * 4 / 1024))  # KiB: the rows and the labels
free=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
if [ "$free" -lt $((need + need / 10)) ]; then
  echo "$0: $dir has $free KiB free, the files need $need KiB" >&2
  exit 1
fi
"$python" "$here/mapped.py" make "$dir" "$points" 20

echo "== the disk's random 4 KiB reads (fio, direct I/O)"
for depth in 1 32; do
  fio --name=rand4k --filename="$dir/X.npy" --readonly --direct=1 --rw=randread --bs=4k \
    --ioengine=libaio --iodepth=$depth --runtime=15 --time_based --output-format=terse \
    | awk -F';' -v d=$depth '{ printf "queue depth %d: %d reads/s\n", d, $8 }'
done

echo "== in memory, $iterations iterations"
"$python" "$here/mapped.py" train "$dir" memory "$iterations" 3
echo "== mapped, in the page cache, $iterations iterations"
cat "$dir/X.npy" "$dir/X.labels.npy" >/dev/null
"$python" "$here/mapped.py" train "$dir" mapped "$iterations" 3
echo "== in memory, $cold iterations"
"$python" "$here/mapped.py" train "$dir" memory "$cold" 3
echo "== mapped, in a 1 GB memory cgroup, the pages dropped first, $cold iterations"
"$python" "$here/mapped.py" evict "$dir"
mkdir -p "$cgroup"
echo $((1024 * 1024 * 1024)) >"$cgroup/memory.limit_in_bytes"
sh -c "echo \$\$ >$cgroup/cgroup.procs && exec $python '$here/mapped.py' train '$dir' mapped $cold 3 $stretch"
echo "peak memory of the cgroup: $(($(cat "$cgroup/memory.max_usage_in_bytes") / 1048576)) MiB"
echo "row reads: $cold iterations x $("$python" -c "import math; print(int(math.sqrt($points)))") rows"

# WYRLTrain of a build on X.npy: its whole time, its training time and its
# model's SHA-256; with "cgroup", in the cgroup on the dropped pages, and
# the cgroup's peak.
train_program() {
  into=
  if [ "${2:-}" = cgroup ]; then
    "$python" "$here/mapped.py" evict "$dir"
    echo 0 >"$cgroup/memory.max_usage_in_bytes" 2>/dev/null || true
    into="echo \$\$ >$cgroup/cgroup.procs && "
  fi
  start=$(date +%s.%N)
  sh -c "${into}exec '$1/WYRLTrain' -D 3 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 -I $cold '$dir/X.npy' '$dir/m'" |
    grep '^Training Time'
  echo "whole process: $(echo "$(date +%s.%N) - $start" | bc) s"
  [ -z "$into" ] || echo "peak memory of the cgroup: $(($(cat "$cgroup/memory.max_usage_in_bytes") / 1048576)) MiB"
  echo "model: $(sha256sum "$dir/m.model1" | cut -d' ' -f1)"
}
echo "== WYRLTrain on X.npy ($build), in the page cache, $cold iterations"
cat "$dir/X.npy" "$dir/X.labels.npy" >/dev/null
train_program "$build"
echo "== WYRLTrain on X.npy ($build), in a 1 GB memory cgroup, the pages dropped first, $cold iterations"
train_program "$build" cgroup
if [ -n "${WYRL_BEFORE_BUILD:-}" ]; then
  echo "== WYRLTrain on X.npy ($WYRL_BEFORE_BUILD), the same"
  train_program "$(cd "$WYRL_BEFORE_BUILD" && pwd)" cgroup
fi
