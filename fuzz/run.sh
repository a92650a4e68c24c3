#!/usr/bin/env bash
# Runs one libFuzzer target for a while:
#   fuzz/run.sh TARGET SECONDS [WORKERS] [extra libFuzzer flags...]
# TARGET is picture_reader, bitmap_reader, round_trip or command_line. The targets are built
# (with clang, AddressSanitizer and UBSan) into build-fuzz when needed. New inputs collect in
# build-fuzz/corpus/TARGET, started from the committed seeds in fuzz/corpus/TARGET; a crash
# is written to build-fuzz/artifacts/. WORKERS (default 1) runs that many processes in
# parallel, each for SECONDS. The script fails when the fuzzer found anything.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 2)); then
  echo "usage: fuzz/run.sh TARGET SECONDS [WORKERS] [libFuzzer flags...]" >&2
  exit 64
fi
target=$1
seconds=$2
workers=${3:-1}
shift $(($# < 3 ? $# : 3))
build=${MAP_FUZZ_BUILD:-build-fuzz}

if [[ ! -x $build/fuzz/fuzz_$target ]] || [[ -n ${MAP_FUZZ_REBUILD:-} ]]; then
  CXX=${CXX:-clang++} cmake -S . -B "$build" -DMAP_BUILD_FUZZ=ON -DMAP_BUILD_TESTS=OFF \
    -DMAP_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j8 --target fuzz >/dev/null
fi

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
log=$build/fuzz-$target.log
# Each worker writes its output file (round trip) under its own name in /dev/shm.
export MAP_FUZZ_DIR=${MAP_FUZZ_DIR:-/dev/shm}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
  -artifact_prefix="$artifacts/")
if ((workers > 1)); then
  flags+=(-fork="$workers" -ignore_crashes=0)
fi
status=0
"$build/fuzz/fuzz_$target" "${flags[@]}" "$@" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 ||
  status=$?
grep -E '^(stat::|#[0-9]+ +DONE)|cov: ' "$log" | tail -n 8 || true
if ((status != 0)); then
  echo "fuzz_$target failed (status $status); log: $log" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
