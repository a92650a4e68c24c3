#!/usr/bin/env bash
# Instructions of one decode and one encode of every corpus picture, map against the giflib
# peer working in memory, counted by callgrind inside the coding call alone (so the start
# of the process and the making of the picture are left out), with the ratio map / giflib.
#
#   bench/instructions.sh BUILD_DIR
#
# BUILD_DIR must be configured with -DMAP_BUILD_BENCH=ON and have found giflib.
set -euo pipefail
build=$(cd "${1:?usage: instructions.sh BUILD_DIR}" && pwd)
once="$build/bench/map_codec_once"
[[ -x $once ]] || { echo "missing $once (configure with -DMAP_BUILD_BENCH=ON)" >&2; exit 1; }

count() {  # operation codec picture
  valgrind --tool=callgrind --callgrind-out-file=/dev/null '--toggle-collect=*CountedRun*' \
    "$once" "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

printf '%-10s %-8s %12s %12s %7s\n' picture "" map giflib ratio
for picture in random random16 testcard gradient flat all0x90 pattern; do
  for operation in decode encode; do
    ours=$(count "$operation" map "$picture")
    peer=$(count "$operation" giflib "$picture")
    ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
    printf '%-10s %-8s %12s %12s %7s\n' "$picture" "$operation" "$ours" "$peer" "$ratio"
  done
done
