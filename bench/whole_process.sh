#!/usr/bin/env bash
# Whole-process cost of one conversion of the bundled sample, next to cp of the same files.
#
#   bench/whole_process.sh BUILD_DIR [RUNS]
#
# Times many decodes (MAP to BMP) and encodes (BMP to MAP) with hyperfine, measures peak
# memory with /usr/bin/time against the smallest C++ program built the same way, and counts
# instructions with callgrind (the run minus the same run on an empty picture), which repeat
# exactly where the times do not.
set -euo pipefail

build=$(cd "${1:?usage: whole_process.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-300}
here=$(cd "$(dirname "$0")" && pwd)
map="$build/map"
minimal="$build/bench/map_minimal_program"
for tool in "$map" "$minimal"; do
  [[ -x $tool ]] || { echo "missing $tool (configure with -DMAP_BUILD_BENCH=ON)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$here/../sample/SAMPLE.MAP" IN.MAP
"$map" IN.MAP IN.BMP /B >/dev/null
: >EMPTY.BIN
"$map" EMPTY.BIN EMPTY.MAP /E >/dev/null  # width 320, height 0
"$map" EMPTY.MAP EMPTY.BMP /B >/dev/null
map_bytes=$(stat -c %s IN.MAP)
bmp_bytes=$(stat -c %s IN.BMP)

decode="$map IN.MAP OUT.BMP /B"
encode="$map IN.BMP OUT.MAP /E /B"
cp_map="cp IN.MAP OUT.MAP"
cp_bmp="cp IN.BMP OUT.BMP"
clean="rm -f OUT.BMP OUT.MAP"

echo "Sample: IN.MAP $map_bytes bytes, IN.BMP $bmp_bytes bytes; $runs runs each"
echo
have_hyperfine=0
if command -v hyperfine >/dev/null; then
  have_hyperfine=1
  hyperfine -N --style basic --warmup 20 --runs "$runs" --prepare "$clean" \
    --export-json times.json \
    -n decode "$decode" -n "cp MAP" "$cp_map" -n encode "$encode" -n "cp BMP" "$cp_bmp" \
    -n minimal "$minimal" >hyperfine.txt
fi

# Peak resident memory in KiB: the smallest of several runs.
peak_kib() {
  local best="" kib
  for _ in 1 2 3 4 5; do
    eval "$clean"
    /usr/bin/time -o peak.txt -f '%M' "$@" >/dev/null 2>&1
    kib=$(tail -n 1 peak.txt)
    [[ -z $best || $kib -lt $best ]] && best=$kib
  done
  echo "$best"
}

# Instructions of the whole process under callgrind.
instructions() {
  eval "$clean"
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

printf '%-8s %12s %12s %10s %14s %14s\n' "" "mean ms" "stddev ms" "peak KiB" "instructions" "minus empty"
row() {  # key, name, empty-run command, command...
  local key=$1 hname=$2 empty=$3
  shift 3
  local mean="-" sd="-"
  if ((have_hyperfine)); then
    mean=$(jq -r --arg n "$hname" '.results[] | select(.command == $n) | .mean * 1000' times.json)
    sd=$(jq -r --arg n "$hname" '.results[] | select(.command == $n) | .stddev * 1000' times.json)
    mean=$(printf '%.3f' "$mean")
    sd=$(printf '%.3f' "$sd")
  fi
  local kib ir net="-"
  kib=$(peak_kib "$@")
  ir="-"
  if command -v valgrind >/dev/null; then
    ir=$(instructions "$@")
    if [[ -n $empty ]]; then
      local base
      base=$(instructions $empty)
      net=$((ir - base))
    fi
  fi
  printf '%-8s %12s %12s %10s %14s %14s\n' "$hname" "$mean" "$sd" "$kib" "$ir" "$net"
  eval "${key}_ms=$mean; ${key}_kib=$kib"
}
row decode decode "$map EMPTY.MAP OUT.BMP /B" $decode
row cp_map "cp MAP" "" $cp_map
row encode encode "$map EMPTY.BMP OUT.MAP /E /B" $encode
row cp_bmp "cp BMP" "" $cp_bmp
row minimal minimal "" "$minimal"

echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a != "-") printf "%.2fx", a / b; else print "-" }'; }
echo "decode / cp MAP: $(ratio "$decode_ms" "$cp_map_ms")   decode / cp BMP: $(ratio "$decode_ms" "$cp_bmp_ms")"
echo "encode / cp BMP: $(ratio "$encode_ms" "$cp_bmp_ms")   encode / cp MAP: $(ratio "$encode_ms" "$cp_map_ms")"
echo "peak memory decode / minimal: $(ratio "$decode_kib" "$minimal_kib")   encode / minimal: $(ratio "$encode_kib" "$minimal_kib")"
