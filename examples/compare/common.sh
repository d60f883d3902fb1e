# shellcheck shell=bash
# Sourced by run.sh and grid.sh with their arguments and the name of their
# default work folder: installs what they need and sets here, root, bin (the
# build folder), work (an absolute folder; each set works in one of its own
# below it) and sets (the sets to measure).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
"$root/scripts/ensure-packages.sh" python3-sklearn liblinear-tools
bin=$(cd "${1:-$root/build}" && pwd)
work=${2:-$bin/$defaultWork}
shift $(($# > 2 ? 2 : $#))
sets=("$@")
[ ${#sets[@]} -gt 0 ] || mapfile -t sets < <(/usr/bin/python3 "$here/sets.py" names)
mkdir -p "$work"
work=$(cd "$work" && pwd)
source "$root/examples/seconds.sh"
