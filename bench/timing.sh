# Shell helpers of the benchmark scripts, sourced by them.

# seconds COMMAND ARG...: the wall-clock seconds of the command, its output
# thrown away.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Loads that a script starts in the background, their process ids in
# loads; stop_loads ends them (and the end of the script does).
loads=()
stop_loads() {
  local pid
  for pid in "${loads[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${loads[@]}"; do wait "$pid" 2> /dev/null || true; done
  loads=()
}

# Makes a temporary folder, removed when the script ends (after its loads
# are stopped), and goes there.
enter_work_dir() {
  work=$(mktemp -d)
  trap 'stop_loads; rm -rf "$work"' EXIT
  cd "$work"
}

# make_points N D SEED: a dense data file of N points of D values in -1..1
# with six decimals, from Park and Miller's generator (exact in awk's
# doubles), labelled by the sign of x1 * x2.
make_points() {
  awk -v n="$1" -v d="$2" -v seed="$3" 'BEGIN {
    s = seed
    print n, d
    for (i = 0; i < n; ++i) {
      line = ""
      for (j = 0; j < d; ++j) {
        s = (s * 16807) % 2147483647
        x[j] = 2 * s / 2147483647 - 1
        line = line sprintf(" %.6f", x[j])
      }
      print (x[0] * x[1] > 0 ? "1" : "-1") line
    }
  }'
}
