#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in build-fuzz/
# and runs each for the given seconds (default 60) on its seed corpus, as
# many at once as there are cores. Exits non-zero when a target crashes,
# leaks, trips a sanitizer or does not build; a crashing input is kept in
# build-fuzz/crashes/<target>/.
#
#   tools/fuzz.sh [seconds]
set -euo pipefail

seconds=${1:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_FUZZ_BUILD:-$src/build-fuzz}
jobs=${FV_JOBS:-$(nproc)}

mkdir -p "$build"
CC=clang-14 CXX=clang++-14 cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFV_FUZZ=ON -DFV_BUILD_BENCHMARKS=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
# Tools the build runs are instrumented too; their leaks at exit are not ours to judge here.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" --target fv_fuzzers -j "$jobs"

# Each target works in its own machine root and keeps what it finds.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_one() {
  local name=$1 corpus=$2 build=$3 seconds=$4 work=$5
  local found="$work/corpus-$name" crashes="$build/crashes/$name"
  mkdir -p "$found" "$crashes" "$work/root-$name"
  # The seeds are read, never written: new inputs go to a scratch corpus.
  # The leak checker may not follow __tls_get_addr: clang 14's crashes walking
  # the dynamic TLS of the driver and the service's threads (as GCC 12's does).
  if ASAN_OPTIONS=${ASAN_OPTIONS:-intercept_tls_get_addr=0} FV2650_ROOT="$work/root-$name" "$build/bin/$name" "$found" "$corpus" -max_total_time="$seconds" \
       -timeout=10 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 \
       -artifact_prefix="$crashes/" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $name FAILED"
    tail -n 60 "$work/$name.log"
    return 1
  fi
}
export -f run_one

[ -s "$build/fuzzers.txt" ] || { echo "fuzz: no fuzz target configured"; exit 1; }
status=0
xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1" "'"$build"'" "'"$seconds"'" "'"$work"'"' \
  <"$build/fuzzers.txt" || status=1
[ "$status" -eq 0 ] && echo "fuzz: every target ran ${seconds} s without a finding"
exit "$status"
