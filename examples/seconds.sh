# shellcheck shell=bash
# Sourced by the example scripts: seconds LOG COMMAND ... runs the command,
# its output to LOG, and prints the wall-clock seconds it took.
seconds() {
  local log=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" >"$log" 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
