#!/usr/bin/env bash
# Wall time of two builds of the codec, side by side: their bench/map_bench runs take turns
# on one CPU, round after round, so that the machine's swings fall on both alike, and each
# benchmark's least time over the rounds is compared.
#
#   bench/compare_builds.sh OLD_BUILD NEW_BUILD [FILTER [ROUNDS [CPU]]]
#
# FILTER is a --benchmark_filter regular expression ('^(de|en)code/map/' unless given),
# ROUNDS the number of turns each (10), CPU the one they are pinned to (the last). Both
# builds must be configured with -DMAP_BUILD_BENCH=ON. Times are microseconds per call.
set -euo pipefail
usage="usage: compare_builds.sh OLD_BUILD NEW_BUILD [FILTER [ROUNDS [CPU]]]"
old=$(cd "${1:?$usage}" && pwd)
new=$(cd "${2:?$usage}" && pwd)
filter=${3:-'^(de|en)code/map/'}
rounds=${4:-10}
cpu=${5:-$(($(nproc) - 1))}
for build in "$old" "$new"; do
  [[ -x $build/bench/map_bench ]] || { echo "missing $build/bench/map_bench" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for ((round = 0; round < rounds; ++round)); do
  for side in old new; do
    build=$old
    [[ $side == new ]] && build=$new
    taskset -c "$cpu" "$build/bench/map_bench" --benchmark_filter="$filter" \
      --benchmark_min_time=0.1 --benchmark_out="$scratch/run.csv" \
      --benchmark_out_format=csv >/dev/null 2>&1
    # name,iterations,real_time,cpu_time,time_unit,...: the CPU time in nanoseconds.
    awk -F, -v side="$side" '$1 ~ /^"/ { gsub(/"/, "", $1); print side, $1, $4 / 1000 }' \
      "$scratch/run.csv" >>"$scratch/times"
  done
done

awk '
  { key = $2; if (!(key in order)) { order[key] = ++count; names[count] = key }
    if (!((key, $1) in least) || $3 < least[key, $1]) least[key, $1] = $3 }
  END {
    printf "%-24s %10s %10s %8s\n", "benchmark", "old us", "new us", "change"
    for (i = 1; i <= count; ++i) {
      key = names[i]
      printf "%-24s %10.2f %10.2f %+7.1f%%\n", key, least[key, "old"], least[key, "new"],
             100 * (least[key, "new"] / least[key, "old"] - 1)
    }
  }' "$scratch/times"
