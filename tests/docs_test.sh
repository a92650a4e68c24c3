#!/usr/bin/env bash
# Installs the build into scratch prefixes, checks what lands there and the manual page,
# then runs every example of the README and of the manual page with the installed map.
# Usage: docs_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The library's folder and version as this build was configured (Debian's is lib/<multiarch>).
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
version=$(cache_value CMAKE_PROJECT_VERSION)
[[ -n "$libdir" && -n "$version" ]] || { echo "FAIL: no libdir or version in $build/CMakeCache.txt"; exit 1; }

echo "== install with --prefix and with DESTDIR"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
DESTDIR="$scratch/destdir" cmake --install "$build" --prefix /usr/local >/dev/null
# The PNG tools and mappal are built, and installed, when libspng was found; the GIMP
# plug-in when GIMP's development files were found as well.
png_tools=0
[[ -x "$build/maptopng" ]] && png_tools=1
gimp_plugin=0
[[ -x "$build/file-map" ]] && gimp_plugin=1
# The browser page, when emscripten and the page's npm packages were there.
web_page=0
[[ -f "$build/web-page/web/map-viewer.html" ]] && web_page=1
for root in "$scratch/prefix" "$scratch/destdir/usr/local"; do
  # The exported targets' per-configuration file is named after the build type.
  installed=$(cd "$root" && find . -type f | sed -E 's/mapkitTargets-[a-z]+/mapkitTargets-CONFIG/' | sort | tr '\n' ' ')
  lib="./$libdir"
  expected="./bin/map ./include/mapkit.h $lib/cmake/mapkit/mapkitConfig.cmake $lib/cmake/mapkit/mapkitConfigVersion.cmake $lib/cmake/mapkit/mapkitTargets-CONFIG.cmake $lib/cmake/mapkit/mapkitTargets.cmake $lib/libmapkit.a $lib/libmapkit.so.$version $lib/pkgconfig/mapkit.pc ./share/man/man1/map.1 ./share/man/man3/mapkit.3 "
  if ((png_tools)); then
    expected="$expected ./bin/maptopng ./bin/pngtomap ./bin/mappal ./share/man/man1/maptopng.1"
    expected="$expected ./share/man/man1/pngtomap.1 ./share/man/man1/mappal.1"
    if ((gimp_plugin)); then
      expected="$expected ./lib/gimp/2.0/plug-ins/file-map"
    fi
  fi
  # The desktop files always; each loader module when its library was found, in the
  # folder the build took from that library.
  expected="$expected ./share/mapkit/map.magic ./share/mime/packages/map-picture.xml ./share/thumbnailers/map-picture.thumbnailer"
  if [[ -f "$build/pixbuf-loader/libpixbufloader-map.so" ]]; then
    expected="$expected ./$(cache_value MAP_PIXBUF_MODULE_DIR)/libpixbufloader-map.so"
  fi
  for qt in 5 6; do
    if [[ -f "$build/qt$qt-plugins/imageformats/libqmap.so" ]]; then
      expected="$expected ./$(cache_value MAP_QT${qt}_PLUGIN_DIR)/libqmap.so"
    fi
  done
  # The browser page, when it was built.
  if ((web_page)); then expected="$expected ./share/mapkit/map-viewer.html"; fi
  expected=$(echo "$expected" | tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
  installed=$(echo "$installed" | tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
  [[ "$installed" == "$expected" ]] || fail "installed files in $root: $installed"
done
prefix_bin="$scratch/prefix/bin"

echo "== the manual pages render without warnings"
pages=(map)
((png_tools)) && pages+=(maptopng pngtomap mappal)
for page in "${pages[@]}"; do
  warnings=$(groff -ww -man -Tutf8 "$scratch/prefix/share/man/man1/$page.1" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "groff warnings in $page.1: $warnings"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$scratch/prefix/share/man/man1/$page.1" 2>&1 >/dev/null)
    [[ -z "$warnings" ]] || fail "man warnings in $page.1: $warnings"
  fi
done

# A fresh folder for each document's examples: the sample as PIC.MAP, a palette file,
# a photo and a folder of pictures.
work="$scratch/work"
have_tools=1
for tool in convert pngtopnm pnmtopng bmptopnm pnmquant ppmtobmp pnmscale; do
  command -v "$tool" >/dev/null || { echo "NOTICE: $tool is missing: bitmap recipes not tried"; have_tools=0; }
done
prepare_work() {
  rm -rf "$work"
  mkdir -p "$work/pictures" "$work/old.pics"
  cp "$source_dir/sample/SAMPLE.MAP" "$work/PIC.MAP"
  cp "$source_dir/sample/SAMPLE.MAP" "$work/pal.MAP"
  cp "$source_dir/sample/SAMPLE.MAP" "$work/pictures/ONE.MAP"
  cp "$source_dir/sample/SAMPLE.MAP" "$work/pictures/TWO.MAP"
  cp "$source_dir/sample/SAMPLE.MAP" "$work/old.pics/ONE.MAP"
  cp "$source_dir/sample/SAMPLE.MAP" "$work/old.pics/TWO.MAP"
  if ((have_tools)); then
    (cd "$work" && "$prefix_bin/map" PIC.MAP photo.bmp /B </dev/null >/dev/null &&
      bmptopnm photo.bmp 2>/dev/null | pnmscale 2 | pnmtopng >photo.png 2>/dev/null && rm photo.bmp &&
      convert photo.png -resize 320x200 PNG24:drawing.png)
  fi
}

# An example fails as `set -e` fails it, but a pipeline is judged by its last command and by
# any other command that failed for a reason of its own: a writer ended by SIGPIPE (141)
# because its reader stopped reading, as `echo y | map ...` is when map asks nothing, has
# not failed. What did not fail by these rules ends the example with status 0.
read -r -d '' judge_pipelines <<'EOF' || true
judge_pipeline() {
  local statuses=("$@") status=${*: -1} earlier
  for earlier in "${statuses[@]:0:$#-1}"; do ((earlier == 0 || earlier == 141)) || status=$earlier; done
  ((status == 0)) || exit "$status"
}
trap 'judge_pipeline "${PIPESTATUS[@]}"' ERR
EOF

run_example() {
  local origin=$1 command=$2
  if ((!have_tools)) && [[ "$command" =~ convert|pnm|ppm|drawing ]]; then
    echo "skipped ($origin, tools missing): $command"
    return
  fi
  if ((!png_tools)) && [[ "$command" =~ maptopng|pngtomap|mappal ]]; then
    echo "skipped ($origin, tools missing): $command"
    return
  fi
  echo "\$ $command"
  if ! (cd "$work" && PATH="$prefix_bin:$PATH" bash -uE -o pipefail -c "$judge_pipelines"$'\n'"$command"$'\ntrue' </dev/null >"$scratch/out" 2>&1); then
    cat "$scratch/out"
    fail "$origin example: $command"
  elif grep -q "Not sucessful\|not found\|Unsupported" "$scratch/out"; then
    cat "$scratch/out"
    fail "$origin example reported a failure: $command"
  fi
}

echo "== README examples"
prepare_work
count=0
while IFS= read -r line; do
  run_example README "$line"
  count=$((count + 1))
done < <(awk '/^```sh$/{block=1; next} block && /^```/{block=0; next} block && !/^#/ && NF' "$source_dir/README.md")
((count > 0)) || fail "no README examples found"
# The batch loop names each bitmap beside its picture, whatever the folder is called.
for name in ONE TWO; do
  [[ -f "$work/old.pics/$name.BMP" ]] || fail "the batch loop wrote no old.pics/$name.BMP"
done
[[ ! -e "$work/old.BMP" ]] || fail "the batch loop wrote old.BMP"
# The last bitmap recipe, ImageMagick alone, wrote what map reads.
if ((have_tools)); then
  (cd "$work" && PATH="$prefix_bin:$PATH" map PHOTO.BMP IM.MAP /E /B </dev/null | grep -q "^Done") ||
    fail "ImageMagick's uncompressed bitmap does not encode"
fi

# The README's Python examples, over the library just installed, found by its soname, and
# the package from the source tree; with Debian's interpreter when it has Pillow.
python=""
for candidate in /usr/bin/python3 python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c "import PIL" 2>/dev/null; then
    python=$candidate
    break
  fi
done
# A sanitized library loads only after its runtime, which the interpreter does not bring.
python_env=(env -u MAPKIT_LIBRARY LD_LIBRARY_PATH="$scratch/prefix/$libdir" PYTHONPATH="$source_dir/python"
  PYTHONDONTWRITEBYTECODE=1)
asan_runtime=$(ldd "$scratch/prefix/$libdir/libmapkit.so.1" 2>/dev/null | awk '/libasan/ {print $3}')
[[ -z "$asan_runtime" ]] || python_env+=(LD_PRELOAD="$asan_runtime" ASAN_OPTIONS=detect_leaks=0)
awk -v dir="$scratch" '/^```python$/{n++; file=dir "/example" n ".py"; next} /^```/{file=""; next}
  file {print > file}' "$source_dir/README.md"
for example in "$scratch"/example*.py; do
  [[ -e "$example" ]] || { fail "no README Python examples found"; break; }
  if [[ -z "$python" ]]; then
    echo "NOTICE: no python3 with Pillow: README Python examples not tried"
    break
  fi
  prepare_work
  echo "\$ $python: $(head -n 1 "$example") ..."
  if ! (cd "$work" && "${python_env[@]}" "$python" "$example" </dev/null >"$scratch/out" 2>&1); then
    cat "$scratch/out"
    fail "README Python example $example"
  fi
  # The folder example wrote a PNG file beside each MAP file.
  for name in ONE TWO; do
    [[ "$(head -c 4 "$work/pictures/$name.png" 2>/dev/null | tail -c 3)" == PNG ]] ||
      fail "the README Python example wrote no pictures/$name.png"
  done
done

for page in "${pages[@]}"; do
  echo "== manual page examples: $page.1"
  prepare_work
  count=0
  while IFS= read -r line; do
    run_example "$page.1" "$line"
    count=$((count + 1))
  done < <(awk '/^\.EX/{on=1; next} /^\.EE/{on=0} on' "$source_dir/doc/$page.1" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g')
  ((count > 0)) || fail "no examples found in $page.1"
  # What the photo recipes wrote is a bitmap that map reads.
  if [[ $page == map ]] && ((have_tools)); then
    (cd "$work" && PATH="$prefix_bin:$PATH" map PHOTO.BMP PHOTO.MAP /E /B </dev/null | grep -q "^Done") ||
      fail "the recipe bitmap does not encode"
  fi
  # The folder went to PNG files and back: the MAP files are as they were.
  if [[ $page == maptopng ]]; then
    cmp -s "$work/pictures/ONE.MAP" "$source_dir/sample/SAMPLE.MAP" ||
      fail "the PNG round trip changed pictures/ONE.MAP"
  fi
done

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "docs and install: all passed"
