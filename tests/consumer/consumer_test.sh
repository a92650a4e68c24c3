#!/usr/bin/env bash
# Programs built against an installed mapkit, as its users build them: the README's program
# and CMake snippet, the manual page's example, a C++ program, through find_package and
# through pkg-config (shared and static). Their results are held against what the installed
# map writes for the same files. Also checks that the shared library exports mapkit_ alone.
# Usage: consumer_test.sh BUILD_DIR SOURCE_DIR
# CONSUMER_FLAGS in the environment are added to every compile and link (a sanitizer build's
# library needs its runtime in the programs too).
set -euo pipefail
flags=${CONSUMER_FLAGS:-}
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
here="$source_dir/tests/consumer"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libmapkit.so.1' | head -n1)")
export PKG_CONFIG_PATH="$libdir/pkgconfig"

echo "== exported symbols"
other=$(nm -D --defined-only "$libdir/libmapkit.so.1" | awk '{print $3}' | grep -v '^mapkit_' || true)
[[ -z "$other" ]] || fail "symbols other than mapkit_ exported: $other"
soname=$(readelf -d "$libdir/libmapkit.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[[ "$soname" == libmapkit.so.1 ]] || fail "SONAME $soname"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
version_number=$((major * 10000 + minor * 100 + patch))
[[ -f "$libdir/libmapkit.so.$version" ]] || fail "no libmapkit.so.$version"

echo "== the programs, taken from the README and the manual page"
src="$scratch/src"
mkdir -p "$src"
awk '/^```c$/{on=1; next} on && /^```/{on=0} on' "$source_dir/README.md" >"$src/map2bmp.c"
awk '/^\.EX/{on=1; next} /^\.EE/{on=0} on' "$source_dir/doc/mapkit.3" |
  sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/^\\&//' | awk '/^cc /{exit} {print}' >"$src/map_to_bmp.c"
[[ -s "$src/map2bmp.c" && -s "$src/map_to_bmp.c" ]] || fail "examples not found"
cp "$here/round_trip.cpp" "$src/"
readme_cmake=$(awk '/^```cmake$/{on=1; next} on && /^```/{on=0} on' "$source_dir/README.md")
[[ -n "$readme_cmake" ]] || fail "no CMake snippet in the README"
awk -v snippet="$readme_cmake" '{ if ($0 == "@README_CMAKE@") print snippet; else print }' \
  "$here/CMakeLists.txt.in" >"$src/CMakeLists.txt"

echo "== find_package"
CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="$flags" \
  cmake -S "$src" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-build" >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; fail "CMake consumer build"; }

echo "== pkg-config, shared and static"
readme_shell=$(awk '/^```shell$/{on=1; next} on && /^```/{on=0} on' "$source_dir/README.md")
shared_line=$(sed -n 1p <<<"$readme_shell")
static_line=$(sed -n 2p <<<"$readme_shell")
warn="-std=c99 -Wall -Wextra -Wpedantic -Werror $flags"
(cd "$src" && eval "${shared_line/cc /cc $warn }" && mv map2bmp map2bmp_shared &&
  eval "${static_line/cc /cc $warn }" && mv map2bmp map2bmp_static &&
  cc $warn -o map_to_bmp_shared map_to_bmp.c $(pkg-config --cflags --libs mapkit)) ||
  fail "pkg-config builds"
for program in "$src/map2bmp_shared" "$scratch/cmake-build/map2bmp" "$scratch/cmake-build/round_trip"; do
  readelf -d "$program" 2>/dev/null | grep -q 'NEEDED.*libmapkit.so.1' || fail "$program does not use libmapkit.so.1"
done
for program in "$src/map2bmp_static" "$scratch/cmake-build/map_to_bmp_static"; do
  ! readelf -d "$program" 2>/dev/null | grep -q 'NEEDED.*libmapkit' || fail "$program is not linked statically"
done

echo "== results against map"
work="$scratch/work"
mkdir -p "$work"
cp "$source_dir/sample/SAMPLE.MAP" "$work/"
head -c 5000 "$source_dir/sample/SAMPLE.MAP" >"$work/CUT.MAP"
head -c 64000 /dev/urandom >"$work/NOISE.BIN"
(cd "$work" && "$prefix/bin/map" NOISE.BIN NOISE.MAP /E /PSAMPLE.MAP >/dev/null) || fail "map /E"
export LD_LIBRARY_PATH="$libdir"
for name in SAMPLE NOISE CUT; do
  (cd "$work" && for kind in /B /I /T; do "$prefix/bin/map" "$name.MAP" "MAP_$name" "$kind" </dev/null >/dev/null; done) ||
    fail "map on $name"
  for program in "$src/map2bmp_shared" "$src/map2bmp_static" "$scratch/cmake-build/map2bmp"; do
    "$program" <"$work/$name.MAP" >"$work/out.BMP" || fail "$program on $name"
    cmp -s "$work/out.BMP" "$work/MAP_$name.BMP" || fail "$program on $name differs from map /B"
  done
  for program in "$src/map_to_bmp_shared" "$scratch/cmake-build/map_to_bmp_static"; do
    "$program" "$work/$name.MAP" "$work/out.BMP" >/dev/null 2>"$work/err" || fail "$program on $name"
    cmp -s "$work/out.BMP" "$work/MAP_$name.BMP" || fail "$program on $name differs from map /B"
  done
  [[ "$name" != CUT ]] || grep -q "warning: the data ends before the picture does" "$work/err" ||
    fail "no warning for a cut file"
  "$scratch/cmake-build/round_trip" "$work/$name.MAP" "$work/RT_$name" >"$work/rt.out" || fail "round_trip on $name"
  for extension in BIN LST BMP; do
    cmp -s "$work/RT_$name.$extension" "$work/MAP_$name.$extension" || fail "round_trip $name.$extension differs from map"
  done
  if [[ "$name" != CUT ]]; then
    cmp -s "$work/RT_$name.MAP" "$work/$name.MAP" || fail "round_trip re-encoded $name differs"
    [[ "$(cat "$work/rt.out")" == "$version $version_number whole" ]] || fail "round_trip printed $(cat "$work/rt.out")"
  else
    [[ "$(cat "$work/rt.out")" == "$version $version_number truncated" ]] || fail "round_trip printed $(cat "$work/rt.out")"
  fi
done

echo "== the manual page renders without warnings"
warnings=$(groff -ww -man -Tutf8 "$prefix/share/man/man3/mapkit.3" 2>&1 >/dev/null)
[[ -z "$warnings" ]] || fail "groff warnings: $warnings"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "library consumers: all passed"
