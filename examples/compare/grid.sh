#!/usr/bin/env bash
# The measurement behind WYRLTune's default lists: a wide grid (depths 0 to
# 6, lambda 10 down to 0.0001 for lW, lTheta and lThetaPrime together, Sigma
# 0.01 to 100: 210 settings), cross-validated with 5-model ensembles and no
# edge extension on the training part of each set of examples/compare/sets.py
# (the same splits as run.sh), then a Markdown table of the best
# cross-validated mean that each value of each list reaches, against the
# set's best (examples/compare/grid.py).
#
# Usage: examples/compare/grid.sh [BuildDir [WorkDir [Set ...]]]
#   BuildDir holds WYRLTune (default: build); WorkDir receives the data and
#   logs (default: BuildDir/grid); the sets default to all that sets.py names.
# Needs: python3-sklearn, liblinear-tools (heart_scale).
set -euo pipefail
defaultWork=grid
source "$(dirname "$0")/common.sh"

logs=()
for set in "${sets[@]}"; do
  mkdir -p "$work/$set"
  cd "$work/$set"
  /usr/bin/python3 "$here/sets.py" split "$set" . "${SPLIT_SEED:-0}"
  "$bin/WYRLTune" -D 0,1,2,3,4,5,6 -l 10,1,0.1,0.01,0.001,0.0001 -S 0.01,0.1,1,10,100 \
    -E 0 -N 5 train.txt >tune.log
  logs+=("$set=$work/$set/tune.log")
done
/usr/bin/python3 "$here/grid.py" "${logs[@]}"
