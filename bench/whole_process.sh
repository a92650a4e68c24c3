#!/usr/bin/env bash
# Whole-process cost of one conversion of the bundled sample, next to cp of the same files,
# and of the PNG tools over a folder of drawn pictures, next to map run once a file.
#
#   bench/whole_process.sh BUILD_DIR [RUNS [FOLDER_RUNS [PICTURES]]]
#
# Times many decodes (MAP to BMP) and encodes (BMP to MAP) with hyperfine, measures peak
# memory with /usr/bin/time against the smallest C++ program built the same way, and counts
# instructions with callgrind (the run minus the same run on an empty picture), which repeat
# exactly where the times do not.
#
# When maptopng and pngtomap are built: one maptopng run over a folder of PICTURES (1,000)
# drawn 320 x 200 pictures against a map FILE /B run for each of them, and one pngtomap run
# over their PNG files against a map FILE /E /B run for each of their bitmaps, the four side
# by side in one hyperfine run of FOLDER_RUNS (5) runs each, with the sizes of the files.
set -euo pipefail

build=$(cd "${1:?usage: whole_process.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-300}
folder_runs=${3:-5}
pictures=${4:-1000}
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

maptopng="$build/maptopng"
pngtomap="$build/pngtomap"
if [[ ! -x $maptopng || ! -x $pngtomap ]]; then
  echo
  echo "maptopng and pngtomap are not built (they need libspng): no folder figures"
  exit 0
fi
if ((!have_hyperfine)); then
  echo
  echo "hyperfine is not there: no folder figures"
  exit 0
fi

# The folder: maps/ the MAP files, pngs/ their PNG files, bmps/ their bitmaps. Each
# command writes beside its inputs; the outputs are removed before every run.
mkdir maps pngs bmps
"$build/bench/map_draw_pictures" maps "$pictures"
"$maptopng" maps/*.MAP
mv maps/*.PNG pngs/
for f in maps/*.MAP; do "$map" "$f" /B >/dev/null; done
mv maps/*.BMP bmps/
# The round trip gives every file back.
"$pngtomap" -o check.MAP pngs/P0000.PNG
cmp -s check.MAP maps/P0000.MAP || { echo "pngtomap did not give P0000.MAP back" >&2; exit 1; }
map_total=$(cat maps/*.MAP | wc -c)
png_total=$(cat pngs/*.PNG | wc -c)
bmp_total=$(cat bmps/*.BMP | wc -c)

echo
echo "Folder of $pictures drawn 320 x 200 pictures: MAP files $map_total bytes, PNG files" \
  "$png_total bytes ($(ratio "$png_total" "$map_total") of the MAP files), bitmaps $bmp_total bytes;" \
  "$folder_runs runs each"
echo
hyperfine --style basic --warmup 1 --runs "$folder_runs" --export-json folder.json \
  -n "maptopng, one run" --prepare "rm -f maps/*.PNG" "$maptopng maps/*.MAP" \
  -n "map /B, a run a file" --prepare "rm -f maps/*.BMP" \
  "for f in maps/*.MAP; do $map \$f /B >/dev/null; done" \
  -n "pngtomap, one run" --prepare "rm -f pngs/*.MAP" "$pngtomap pngs/*.PNG" \
  -n "map /E /B, a run a file" --prepare "rm -f bmps/*.MAP" \
  "for f in bmps/*.BMP; do $map \$f /E /B >/dev/null; done" >folder.txt
seconds() { jq -r --arg n "$1" '.results[] | select(.command == $n) | .mean' folder.json; }
to_png=$(seconds "maptopng, one run")
decodes=$(seconds "map /B, a run a file")
to_map=$(seconds "pngtomap, one run")
encodes=$(seconds "map /E /B, a run a file")
printf '%-26s %10s\n' "" "mean s"
for name in "maptopng, one run" "map /B, a run a file" "pngtomap, one run" "map /E /B, a run a file"; do
  printf '%-26s %10.3f\n' "$name" "$(seconds "$name")"
done
echo
echo "maptopng / map /B: $(ratio "$to_png" "$decodes")   pngtomap / map /E /B: $(ratio "$to_map" "$encodes")"
