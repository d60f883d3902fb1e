#!/usr/bin/env bash
# Cross-builds the Windows 64-bit sparse plug-ins mexWYRLTrain.mexw64 and
# mexWYRLPredict.mexw64 with MinGW-w64, and checks what they export and
# import.
#
#   scripts/build-windows-mex.sh OUTPUT_DIR
#
# The core (SPARSE=1, with its performance-counter clock) and each gateway
# are compiled and linked into one DLL per plug-in that exports mexFunction
# only. The MATLAB calls resolve against import libraries made here from
# mex/windows/libmx.def and libmex.def, so no MATLAB installation is needed;
# MATLAB supplies libmx.dll and libmex.dll when it loads a plug-in. The C++
# runtime is linked statically, so the plug-ins need no MinGW DLL.
#
# Needs x86_64-w64-mingw32-g++, -dlltool and -objdump (Debian:
# g++-mingw-w64-x86-64 and binutils-mingw-w64-x86-64). Exits non-zero on
# any failure.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUTPUT_DIR" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${WYRL_MINGW_PREFIX:-x86_64-w64-mingw32-}
cxx=${prefix}g++
dlltool=${prefix}dlltool
objdump=${prefix}objdump
for tool in "$cxx" "$dlltool" "$objdump"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool not found (Debian: apt-get install g++-mingw-w64-x86-64)" >&2
    exit 1
  fi
done

out=$1
obj=$out/obj
mkdir -p "$obj"

# The flags that keep results bit-exact: no contraction into fused
# multiply-adds, no reassociation, no host-specific instruction set.
flags=(-std=c++17 -O2 -Wall -Wextra -ffp-contract=off -fno-fast-math -DSPARSE=1
       -I"$root/include" -I"$root/src/core")

core=(Utils Timing SparseData Model WYRLSolver WYRLEvaluate)
# The Windows plug-ins run the core on MATLAB's calling thread, without
# OpenMP: the C runtime of Windows keeps one rand() state per thread, and
# the solver's draws must all come from the generator that the gateway
# seeds. The core's OpenMP pragmas are therefore ignored here.
core_flags=(-Wno-unknown-pragmas)
gateways=(mexWYRLTrain mexWYRLPredict)

# Compile every source in parallel; a failure names its source.
pids=()
names=()
for name in "${core[@]}"; do
  "$cxx" "${flags[@]}" "${core_flags[@]}" -c "$root/src/core/$name.cpp" -o "$obj/$name.o" &
  pids+=($!)
  names+=("src/core/$name.cpp")
done
for name in "${gateways[@]}"; do
  "$cxx" "${flags[@]}" -I"$root/mex/windows" -c "$root/mex/$name.cpp" -o "$obj/$name.o" &
  pids+=($!)
  names+=("mex/$name.cpp")
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "$0: compiling ${names[$i]} failed" >&2
    failed=1
  fi
done
[[ $failed -eq 0 ]] || exit 1

for lib in libmx libmex; do
  "$dlltool" --input-def "$root/mex/windows/$lib.def" --dllname "$lib.dll" \
    --output-lib "$obj/$lib.a"
done

core_objects=()
for name in "${core[@]}"; do core_objects+=("$obj/$name.o"); done
for name in "${gateways[@]}"; do
  "$cxx" -shared -o "$out/$name.mexw64" "$obj/$name.o" "${core_objects[@]}" \
    "$obj/libmx.a" "$obj/libmex.a" -static-libgcc -static-libstdc++ -Wl,--no-undefined \
    || { echo "$0: linking $name.mexw64 failed" >&2; exit 1; }
done

# The plug-ins must export mexFunction alone, take the MATLAB calls from
# libmx.dll and libmex.dll, read the performance counter, and depend on no
# DLL beyond those of MATLAB and Windows.
check() {
  local file=$1 dump exports dlls
  dump=$("$objdump" -p "$file")
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                 on && /^[ \t]*\[/ {print $NF; next}
                 {on = 0}' <<<"$dump")
  if [[ "$exports" != "mexFunction" ]]; then
    echo "$0: $file must export mexFunction only; it exports: ${exports:-nothing}" >&2
    return 1
  fi
  dlls=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort -u)
  for needed in libmx.dll libmex.dll kernel32.dll; do
    if ! grep -qx "$needed" <<<"$dlls"; then
      echo "$0: $file does not import from $needed" >&2
      return 1
    fi
  done
  local other
  other=$(grep -vxE 'libmx\.dll|libmex\.dll|kernel32\.dll|msvcrt\.dll|api-ms-win-.*\.dll|ucrtbase\.dll' <<<"$dlls" || true)
  if [[ -n "$other" ]]; then
    echo "$0: $file depends on other DLLs: $other" >&2
    return 1
  fi
  if ! grep -q 'QueryPerformanceCounter' <<<"$dump"; then
    echo "$0: $file does not read the performance counter" >&2
    return 1
  fi
}
for name in "${gateways[@]}"; do
  check "$out/$name.mexw64"
done
echo "Built $out/mexWYRLTrain.mexw64 and $out/mexWYRLPredict.mexw64"
