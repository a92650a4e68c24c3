#!/usr/bin/env bash
# The Windows zip as its users get it: what it holds, that map.exe and the DLL need no DLL
# beyond the system's, and the manual page's example program built against it through the
# CMake package, with the DLL and with the static library, run under wine and held against
# what map.exe writes.
# Usage: windows_package_test.sh BUILD_DIR SOURCE_DIR WINE_RUN
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
wine_run=$(realpath "$3")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
imports() {
  x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | sort -u | tr '\n' ' '
}

echo "== the zip"
(cd "$build" && cpack -G ZIP -B "$scratch/cpack" >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
zips=("$scratch"/cpack/*.zip)
[[ "${zips[*]}" == "$scratch/cpack/map-$version-win64.zip" ]] || fail "the zip is ${zips[*]}"
# The zip has no top folder: what it holds is what the README's table shows.
package="$scratch/unpacked"
mkdir -p "$package"
(cd "$package" && cmake -E tar xf "${zips[0]}")
png_tools=() png_docs=()
[[ -f "$build/maptopng.exe" ]] && png_tools=(bin/maptopng.exe bin/pngtomap.exe bin/mappal.exe) &&
  png_docs=(doc/maptopng.txt doc/pngtomap.txt doc/mappal.txt)
expected=$(printf '%s\n' README.txt bin/map.exe bin/libmapkit.dll lib/libmapkit.dll.a lib/libmapkit_static.a \
  include/mapkit.h lib/cmake/mapkit lib/pkgconfig/mapkit.pc doc/map.txt doc/mapkit.txt \
  "${png_tools[@]}" "${png_docs[@]}" | LC_ALL=C sort)
held=$(cd "$package" && find . -type f | sed -e 's|^\./||' -e 's|^lib/cmake/mapkit/.*|lib/cmake/mapkit|' |
  LC_ALL=C sort -u)
[[ "$held" == "$expected" ]] || fail "the zip holds: $(echo $held)"
grep -q 'map fromFile' "$package/doc/map.txt" || fail "doc/map.txt is not the manual page"
head -n 1 "$package/README.txt" | cmp -s - <(printf 'map %s for Windows (64-bit)\r\n' "$version") ||
  fail "README.txt's first line is not its version with a Windows line end"

echo "== DLLs needed"
for program in bin/map.exe bin/libmapkit.dll "${png_tools[@]}"; do
  [[ "$(imports "$package/$program")" == "KERNEL32.dll msvcrt.dll " ]] ||
    fail "$program needs $(imports "$package/$program")"
done

echo "== the manual page's example, built against the zip"
src="$scratch/src"
mkdir -p "$src"
awk '/^\.EX/{on=1; next} /^\.EE/{on=0} on' "$source_dir/doc/mapkit.3" |
  sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/^\\&//' | awk '/^cc /{exit} {print}' >"$src/map_to_bmp.c"
cat >"$src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(windows_consumer LANGUAGES C)
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
find_package(mapkit 1 CONFIG REQUIRED)
add_executable(map_to_bmp map_to_bmp.c)
target_link_libraries(map_to_bmp PRIVATE mapkit::mapkit)
add_executable(map_to_bmp_static map_to_bmp.c)
target_link_libraries(map_to_bmp_static PRIVATE mapkit::mapkit_static)
CMAKE
# The toolchain file re-roots CMAKE_PREFIX_PATH under the mingw-w64 sysroot: the package's
# folder is given as it is.
cmake -S "$src" -B "$scratch/consumer" --toolchain "$source_dir/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -Dmapkit_DIR="$package/lib/cmake/mapkit" >"$scratch/cmake.log" 2>&1 &&
  cmake --build "$scratch/consumer" >>"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log"; fail "the consumer build"; }

echo "== results against map.exe"
work="$scratch/work"
mkdir -p "$work"
cp "$source_dir/sample/SAMPLE.MAP" "$work/"
cp "$package/bin/libmapkit.dll" "$scratch/consumer/"
(cd "$work" && "$wine_run" "$package/bin/map.exe" SAMPLE.MAP MAP.BMP /B </dev/null >/dev/null) ||
  fail "map.exe /B"
[[ "$(imports "$scratch/consumer/map_to_bmp.exe")" == *libmapkit.dll* ]] ||
  fail "map_to_bmp.exe does not use libmapkit.dll"
[[ "$(imports "$scratch/consumer/map_to_bmp_static.exe")" != *libmapkit* ]] ||
  fail "map_to_bmp_static.exe is not linked statically"
for program in map_to_bmp map_to_bmp_static; do
  (cd "$work" && "$wine_run" "$scratch/consumer/$program.exe" SAMPLE.MAP "$program.BMP" \
    </dev/null >"$work/$program.out") || fail "$program.exe"
  # Its standard output is in text mode: "\r\n" line ends.
  [[ "$(tr -d '\r' <"$work/$program.out")" == "SAMPLE.MAP: 320 x 200" ]] ||
    fail "$program.exe printed $(cat "$work/$program.out")"
  cmp -s "$work/MAP.BMP" "$work/$program.BMP" || fail "$program.exe differs from map.exe /B"
done

if ((${#png_tools[@]})); then
  echo "== the PNG tools from the zip: there and back"
  (cd "$work" && "$wine_run" "$package/bin/maptopng.exe" SAMPLE.MAP </dev/null &&
    "$wine_run" "$package/bin/pngtomap.exe" -o BACK.MAP SAMPLE.PNG </dev/null) >"$work/png.out" 2>&1 ||
    fail "the PNG tools: $(cat "$work/png.out")"
  cmp -s "$work/SAMPLE.MAP" "$work/BACK.MAP" || fail "SAMPLE.MAP through PNG differs"
  # The Windows shells leave wildcards to the program.
  mkdir -p "$work/many"
  cp "$work/SAMPLE.MAP" "$work/many/ONE.MAP"
  cp "$work/SAMPLE.MAP" "$work/many/TWO.MAP"
  (cd "$work/many" && "$wine_run" "$package/bin/maptopng.exe" '*.MAP' </dev/null) >"$work/png.out" 2>&1 ||
    fail "maptopng.exe *.MAP: $(cat "$work/png.out")"
  [[ -f "$work/many/ONE.PNG" && -f "$work/many/TWO.PNG" ]] || fail "maptopng.exe *.MAP converted $(ls "$work/many")"
fi

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all package checks passed"
