#!/usr/bin/env bash
# Runs one libFuzzer target for a while:
#   fuzz/run.sh TARGET SECONDS [WORKERS] [extra libFuzzer flags...]
# TARGET is picture_reader, bitmap_reader, round_trip, command_line, mapkit_api,
# picture_loading, or png_to_picture and palette_files (there when libspng is). The targets
# are built (with clang, AddressSanitizer and UBSan) into build-fuzz when needed. New inputs
# collect in build-fuzz/corpus/TARGET, started from the committed seeds in
# fuzz/corpus/TARGET; a crash is written to build-fuzz/artifacts/. WORKERS (default 1) runs
# that many independent processes in parallel on the shared corpus, each for SECONDS, and
# sums their figures. The script fails when the fuzzer found anything.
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

if [[ ! -f $build/CMakeCache.txt ]]; then
  CXX=${CXX:-clang++} cmake -S . -B "$build" -DMAP_BUILD_FUZZ=ON -DMAP_BUILD_TESTS=OFF \
    -DMAP_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target fuzz >/dev/null

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
log=$build/fuzz-$target.log
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
  -artifact_prefix="$PWD/$artifacts/")
logs=$build/logs/$target
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for ((worker = 0; worker < workers; ++worker)); do
  # -reload picks up what the other workers add to the corpus.
  "$build/fuzz/fuzz_$target" "${flags[@]}" -reload=10 "$@" "$corpus" "fuzz/corpus/$target" \
    >"$logs/worker-$worker.log" 2>&1 &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done

executions=0
for log in "$logs"/worker-*.log; do
  count=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  executions=$((executions + ${count:-0}))
done
last=$(grep -h -E '^#[0-9]+[[:space:]]+DONE' "$logs"/worker-*.log | tail -n 1 || true)
echo "fuzz_$target: $workers worker(s), ${seconds}s, $executions executions; last: ${last:-none}"
echo "corpus: $(find "$corpus" -type f | wc -l) inputs in $corpus"
if ((failed)); then
  for log in "$logs"/worker-*.log; do
    if ! grep -q -E '^#[0-9]+[[:space:]]+DONE' "$log"; then
      echo "fuzz_$target failed; log: $log" >&2
      tail -n 40 "$log" >&2
    fi
  done
  exit 1
fi
