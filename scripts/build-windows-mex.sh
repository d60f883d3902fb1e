#!/usr/bin/env bash
# Cross-builds the Windows 64-bit sparse plug-ins mexWYRLTrain.mexw64 and
# mexWYRLPredict.mexw64 with MinGW-w64, and checks what they export and
# import.
#
#   scripts/build-windows-mex.sh OUTPUT_DIR
#
# The core (the sources listed in src/core/sources.txt, with its
# performance-counter clock and its OpenMP parallel regions) and the
# gateways are compiled with -fopenmp. The core goes into a static library,
# and each gateway is linked with it into one DLL per plug-in that exports
# mexFunction only. The MATLAB calls resolve against import libraries made
# here from mex/windows/libmx.def and libmex.def, so no MATLAB installation
# is needed; MATLAB supplies libmx.dll and libmex.dll when it loads a
# plug-in. The OpenMP runtime (libgomp), the threads under it (winpthreads),
# the C++ runtime and libgcc are all linked statically, so the plug-ins need
# no MinGW DLL.
#
# Needs x86_64-w64-mingw32-g++-posix, -ar, -dlltool, -nm and -objdump
# (Debian: g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64); the
# environment variable WYRL_MINGW_CXX names another compiler. Exits non-zero
# on any failure.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUTPUT_DIR" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${WYRL_MINGW_PREFIX:-x86_64-w64-mingw32-}
# Debian's MinGW-w64 has two compilers, -win32 (what the plain
# x86_64-w64-mingw32-g++ names by default) and -posix. Both ship a libgomp,
# and in both it runs on winpthreads. The posix compiler's libstdc++ and
# libgcc use winpthreads as well, so the plug-in has one thread layer; the
# win32 one's libstdc++ is built on Win32 threads instead and has no
# std::thread or std::mutex. Hence the posix compiler.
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

# The flags that keep results bit-exact: no contraction into fused
# multiply-adds, no reassociation, no host-specific instruction set.
flags=(-std=c++17 -O2 -Wall -Wextra -ffp-contract=off -fno-fast-math -fopenmp
       -I"$root/include" -I"$root/src/core")

# The core serves both kinds of point; SPARSE=1 makes the gateways the
# sparse build, which takes MATLAB's sparse matrices.
gateway_defines=(-DSPARSE=1)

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
gateways=(mexWYRLTrain mexWYRLPredict)

# Compile every source in parallel; a failure names its source.
pids=()
names=()
core_objects=()
for source in "${core[@]}"; do
  object=$obj/${source//\//_}.o
  "$cxx" "${flags[@]}" -c "$root/$source" -o "$object" &
  pids+=($!)
  names+=("$source")
  core_objects+=("$object")
done
for name in "${gateways[@]}"; do
  "$cxx" "${flags[@]}" "${gateway_defines[@]}" -I"$root/mex/windows" \
    -c "$root/mex/$name.cpp" -o "$obj/$name.o" &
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

# A static library, as in the CMake build: a plug-in takes only the core
# objects that it uses.
rm -f "$obj/libwyrl_core.a"
"$ar" rcs "$obj/libwyrl_core.a" "${core_objects[@]}"

for name in "${gateways[@]}"; do
  # -static takes libgomp, winpthreads, libstdc++ and libgcc from their
  # static libraries; the system DLLs and libmx/libmex stay imports.
  "$cxx" -shared -fopenmp -static -o "$out/$name.mexw64" "$obj/$name.o" "$obj/libwyrl_core.a" \
    "$obj/libmx.a" "$obj/libmex.a" -Wl,--no-undefined \
    || { echo "$0: linking $name.mexw64 failed" >&2; exit 1; }
done

# The plug-ins must export mexFunction alone, take the MATLAB calls from
# libmx.dll and libmex.dll, read the performance counter, hold the OpenMP
# runtime that the core's parallel regions call, and depend on no DLL
# beyond those of MATLAB and Windows (so neither libgomp-1.dll nor
# libwinpthread-1.dll).
check() {
  local file=$1 dump exports dlls symbols entry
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
  # A static library member is linked only when an object calls it, so the
  # runtime's entry points defined in the plug-in's own code (its symbol
  # table: the plug-ins are not stripped) show that the core was compiled
  # with -fopenmp and that libgomp was linked in.
  symbols=$("$nm" "$file")
  for entry in GOMP_parallel omp_get_max_threads omp_get_thread_num; do
    if ! grep -qE "^[0-9a-f]+ T $entry\$" <<<"$symbols"; then
      echo "$0: $file does not contain the OpenMP runtime's $entry" >&2
      return 1
    fi
  done
}
for name in "${gateways[@]}"; do
  check "$out/$name.mexw64"
done
echo "Built $out/mexWYRLTrain.mexw64 and $out/mexWYRLPredict.mexw64"
