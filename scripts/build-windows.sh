#!/usr/bin/env bash
# Cross-builds the 64-bit Windows programs and plug-ins with MinGW-w64, and
# checks what they import and export:
#
#   scripts/build-windows.sh [--test-host] OUTPUT_DIR
#
# OUTPUT_DIR receives WYRLTrain.exe, WYRLPredict.exe, WYRLTune.exe,
# WYRLConvert.exe and the sparse plug-ins mexWYRLTrain.mexw64 and
# mexWYRLPredict.mexw64. With --test-host, OUTPUT_DIR/test-host/ also
# receives the plug-ins' test host: wyrl_mex_host.exe with stand-ins for
# MATLAB's libmx.dll and libmex.dll (tests/windows/).
#
# The core (the sources listed in src/core/sources.txt, with its
# performance-counter clock and its OpenMP parallel regions), the programs
# and the gateways are compiled with -fopenmp. The core goes into a static
# library, as in the CMake build; each program is linked with it into one
# executable, and each gateway into one DLL that exports mexFunction only.
# The MATLAB calls resolve against import libraries made here from
# mex/windows/libmx.def and libmex.def, so no MATLAB installation is needed;
# MATLAB supplies libmx.dll and libmex.dll when it loads a plug-in. The
# OpenMP runtime (libgomp), the threads under it (winpthreads), the C++
# runtime and libgcc are all linked statically, so nothing built here needs
# a MinGW DLL.
#
# Needs x86_64-w64-mingw32-g++-posix, -ar, -dlltool, -nm and -objdump
# (Debian: g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64); the
# environment variable WYRL_MINGW_CXX names another compiler, WYRL_JOBS the
# number of compilers run at once (8). Exits non-zero on any failure.
set -euo pipefail

usage() {
  echo "usage: $0 [--test-host] OUTPUT_DIR" >&2
  exit 2
}
test_host=0
if [[ $# -ge 1 && $1 == --test-host ]]; then
  test_host=1
  shift
fi
[[ $# -eq 1 ]] || usage

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${WYRL_MINGW_PREFIX:-x86_64-w64-mingw32-}
# Debian's MinGW-w64 has two compilers, -win32 (what the plain
# x86_64-w64-mingw32-g++ names by default) and -posix. Both ship a libgomp,
# and in both it runs on winpthreads. The posix compiler's libstdc++ and
# libgcc use winpthreads as well, so a program has one thread layer; the
# win32 one's libstdc++ is built on Win32 threads instead and has no
# std::thread or std::mutex, which the programs use. Hence the posix
# compiler.
cxx=${WYRL_MINGW_CXX:-${prefix}g++-posix}
ar=${prefix}ar
dlltool=${prefix}dlltool
nm=${prefix}nm
objdump=${prefix}objdump
for tool in "$cxx" "$ar" "$dlltool" "$nm" "$objdump"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool not found (Debian: apt-get install g++-mingw-w64-x86-64-posix" \
         "binutils-mingw-w64-x86-64)" >&2
    exit 1
  fi
done

out=$1
obj=$out/obj
mkdir -p "$obj"
jobs=${WYRL_JOBS:-8}

# The flags that keep results bit-exact (no contraction into fused
# multiply-adds, no reassociation), as every build reads them from
# src/core/exact-flags.txt; and no host-specific instruction set.
read -r -d '' -a exact <"$root/src/core/exact-flags.txt" || true
[[ ${#exact[@]} -gt 0 ]] || { echo "$0: src/core/exact-flags.txt states no flags" >&2; exit 1; }
flags=(-std=c++17 -O2 -Wall -Wextra "${exact[@]}" -fopenmp
       -I"$root/include" -I"$root/src/core")

# The core's sources, as for the CMake build: one path from the top folder
# per line (blank lines skipped).
core=()
while IFS= read -r line || [[ -n $line ]]; do
  line=${line%$'\r'}
  if [[ $line =~ [^[:space:]] ]]; then
    core+=("$line")
  fi
done <"$root/src/core/sources.txt"
if [[ ${#core[@]} -eq 0 ]]; then
  echo "$0: src/core/sources.txt lists no sources" >&2
  exit 1
fi
programs=(WYRLTrain:src/train/TrainMain.cpp WYRLPredict:src/predict/PredictMain.cpp
          WYRLTune:src/tune/TuneMain.cpp WYRLConvert:src/convert/ConvertMain.cpp)
gateways=(mexWYRLTrain mexWYRLPredict)
host_sources=(tests/windows/MexHost.cpp tests/windows/StandInMx.cpp tests/windows/StandInMex.cpp)

object_of() { echo "$obj/${1//\//_}.o"; }

# Compiles every source, at most $jobs at a time; a failure names its
# source. Each entry is "source|extra flags".
compile_all() {
  local -A names=()
  local failed=0 entry source extra pid done_pid
  for entry in "$@"; do
    source=${entry%%|*}
    extra=${entry#*|}
    while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do
      wait -n -p done_pid || { echo "$0: compiling ${names[$done_pid]} failed" >&2; failed=1; }
    done
    # shellcheck disable=SC2086
    "$cxx" "${flags[@]}" $extra -c "$root/$source" -o "$(object_of "$source")" &
    pid=$!
    names[$pid]=$source
  done
  while [[ $(jobs -rp | wc -l) -gt 0 ]]; do
    wait -n -p done_pid || { echo "$0: compiling ${names[$done_pid]} failed" >&2; failed=1; }
  done
  return $failed
}

entries=()
for source in "${core[@]}"; do entries+=("$source|"); done
for program in "${programs[@]}"; do entries+=("${program#*:}|-I$root/src/common"); done
# SPARSE=1 makes the gateways the sparse build, which takes MATLAB's sparse
# matrices; the core serves both kinds of point.
for name in "${gateways[@]}"; do entries+=("mex/$name.cpp|-DSPARSE=1 -I$root/mex/windows"); done
if [[ $test_host -eq 1 ]]; then
  for source in "${host_sources[@]}"; do entries+=("$source|-I$root/mex/windows"); done
fi
compile_all "${entries[@]}" || exit 1

for lib in libmx libmex; do
  "$dlltool" --input-def "$root/mex/windows/$lib.def" --dllname "$lib.dll" \
    --output-lib "$obj/$lib.a"
done

# A static library, as in the CMake build: a program or plug-in takes only
# the objects that it uses.
core_objects=()
for source in "${core[@]}"; do core_objects+=("$(object_of "$source")"); done
rm -f "$obj/libwyrl_core.a"
"$ar" rcs "$obj/libwyrl_core.a" "${core_objects[@]}"

# -static takes libgomp, winpthreads, libstdc++ and libgcc from their static
# libraries; the system DLLs (and libmx/libmex for the plug-ins) stay
# imports.
for program in "${programs[@]}"; do
  name=${program%%:*}
  "$cxx" -fopenmp -static -o "$out/$name.exe" "$(object_of "${program#*:}")" \
    "$obj/libwyrl_core.a" \
    || { echo "$0: linking $name.exe failed" >&2; exit 1; }
done
for name in "${gateways[@]}"; do
  "$cxx" -shared -fopenmp -static -o "$out/$name.mexw64" "$(object_of "mex/$name.cpp")" \
    "$obj/libwyrl_core.a" "$obj/libmx.a" "$obj/libmex.a" -Wl,--no-undefined \
    || { echo "$0: linking $name.mexw64 failed" >&2; exit 1; }
done

# What a built file imports, one DLL name a line in lower case.
imports() { "$objdump" -p "$1" | awk '/DLL Name:/ {print tolower($3)}' | sort -u; }

# Fails unless the file depends on no DLL beyond those of Windows and the
# ones named.
only_system_dlls() {
  local file=$1 allowed=$2 other
  other=$(imports "$file" | grep -vxE "${allowed}kernel32\\.dll|msvcrt\\.dll|api-ms-win-.*\\.dll|ucrtbase\\.dll|user32\\.dll|advapi32\\.dll" || true)
  if [[ -n "$other" ]]; then
    echo "$0: $file depends on other DLLs: $other" >&2
    return 1
  fi
}

# A static library member is linked only when an object calls it, so the
# runtime's entry points defined in the file's own code (its symbol table:
# nothing here is stripped) show that it was compiled with -fopenmp and that
# libgomp was linked in.
holds_openmp() {
  local file=$1 symbols entry
  symbols=$("$nm" "$file")
  for entry in GOMP_parallel omp_get_max_threads omp_get_thread_num; do
    if ! grep -qE "^[0-9a-f]+ T $entry\$" <<<"$symbols"; then
      echo "$0: $file does not contain the OpenMP runtime's $entry" >&2
      return 1
    fi
  done
}

# The plug-ins must export mexFunction alone, take the MATLAB calls from
# libmx.dll and libmex.dll, read the performance counter, hold the OpenMP
# runtime that the core's parallel regions call, and depend on no DLL
# beyond those of MATLAB and Windows (so neither libgomp-1.dll nor
# libwinpthread-1.dll).
check_plugin() {
  local file=$1 dump exports needed
  dump=$("$objdump" -p "$file")
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                 on && /^[ \t]*\[/ {print $NF; next}
                 {on = 0}' <<<"$dump")
  if [[ "$exports" != "mexFunction" ]]; then
    echo "$0: $file must export mexFunction only; it exports: ${exports:-nothing}" >&2
    return 1
  fi
  for needed in libmx.dll libmex.dll kernel32.dll; do
    if ! imports "$file" | grep -qx "$needed"; then
      echo "$0: $file does not import from $needed" >&2
      return 1
    fi
  done
  only_system_dlls "$file" 'libmx\.dll|libmex\.dll|'
  if ! grep -q 'QueryPerformanceCounter' <<<"$dump"; then
    echo "$0: $file does not read the performance counter" >&2
    return 1
  fi
  holds_openmp "$file"
}
for name in "${gateways[@]}"; do
  check_plugin "$out/$name.mexw64"
done
# The programs need no MinGW DLL either; the three that train or score
# hold the OpenMP runtime.
for program in "${programs[@]}"; do
  name=${program%%:*}
  only_system_dlls "$out/$name.exe" ''
  [[ $name == WYRLConvert ]] || holds_openmp "$out/$name.exe"
done
echo "Built in $out: WYRLTrain.exe WYRLPredict.exe WYRLTune.exe WYRLConvert.exe" \
     "mexWYRLTrain.mexw64 mexWYRLPredict.mexw64"

if [[ $test_host -eq 1 ]]; then
  # The stand-ins export the calls of the plug-ins' import definitions plus
  # what the host needs of them; the host finds them beside itself.
  host=$out/test-host
  mkdir -p "$host"
  "$cxx" -shared -static -o "$host/libmx.dll" "$(object_of tests/windows/StandInMx.cpp)" \
    "$root/mex/windows/libmx.def" -Wl,--out-implib,"$obj/standin-libmx.a" -Wl,--no-undefined
  "$cxx" -shared -static -o "$host/libmex.dll" "$(object_of tests/windows/StandInMex.cpp)" \
    "$root/mex/windows/libmex.def" -Wl,--out-implib,"$obj/standin-libmex.a" -Wl,--no-undefined
  "$cxx" -static -o "$host/wyrl_mex_host.exe" "$(object_of tests/windows/MexHost.cpp)" \
    "$obj/standin-libmx.a" "$obj/standin-libmex.a"
  echo "Built in $host: wyrl_mex_host.exe libmx.dll libmex.dll"
fi
