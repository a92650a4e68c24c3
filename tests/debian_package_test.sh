#!/usr/bin/env bash
# The Debian packages as their users get them: built from a copy of the tree with
# dpkg-buildpackage (the tests run unless DEB_BUILD_OPTIONS says nocheck), checked by
# lintian, installed into this machine with apt-get, used from the installed files alone,
# then purged, leaving nothing of them behind. Needs root (apt-get).
# Usage: debian_package_test.sh SOURCE_DIR [WORK_DIR]   (the .deb files stay in WORK_DIR)
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A build environment as Debian's builders have it: the system's own interpreter and
# tools, whatever else (a pyenv Python, say) comes first on this PATH.
system_path=/usr/sbin:/usr/bin:/sbin:/bin
export DEBIAN_FRONTEND=noninteractive

version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
tree="$work/map-$version"
echo "== build map $version (DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-})"
rm -rf "$tree" "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo
mkdir -p "$tree"
# What git has, committed or not; the build products of the tree stay out.
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' | tar --null -T - -cf -) | tar -xf - -C "$tree"
(cd "$tree" && PATH=$system_path dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  { tail -n 80 "$work/build.log"; echo "FAIL: dpkg-buildpackage (log: $work/build.log)"; exit 1; }
grep -E '^[0-9]+% tests passed|tests passed, ' "$work/build.log" || true
# The debug symbols packages are built, and checked by lintian, but not installed.
debs=() packages=()
for deb in "$work"/*.deb; do
  [[ "$deb" == *-dbgsym_* ]] && continue
  debs+=("$deb")
  packages+=("$(dpkg-deb -f "$deb" Package)")
done
echo "built: ${packages[*]}"

echo "== lintian"
# Errors and warnings fail; a first upload's own notes are informational.
PATH=$system_path lintian --fail-on error,warning --info "$work"/*.changes || fail "lintian"

echo "== install"
apt-get install -y -qq "${debs[@]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: apt-get install"; exit 1; }
installed_files() {
  local package
  for package in "${packages[@]}"; do
    dpkg-query -L "$package" | while IFS= read -r path; do [[ -d "$path" ]] || echo "$path"; done
  done
}
installed_files | sort >"$work/files"

echo "== use from the installed files"
use="$work/use"
rm -rf "$use"
mkdir -p "$use"
cp "$source_dir/sample/SAMPLE.MAP" "$use/"
run() { (cd "$use" && env -i PATH=$system_path HOME="$use" "$@" </dev/null); }
run map SAMPLE.MAP SAMPLE.BMP /B >"$use/map.out" && grep -q '^Done' "$use/map.out" || fail "map on the sample"
cmp -n 2 "$use/SAMPLE.BMP" <(printf BM) || fail "map wrote no bitmap"
run maptopng -o SAMPLE.PNG SAMPLE.MAP && run pngtomap -o BACK.MAP SAMPLE.PNG &&
  cmp -s "$use/SAMPLE.MAP" "$use/BACK.MAP" || fail "the maptopng/pngtomap round trip"
awk '/^```c$/{on=1; next} on && /^```/{on=0} on' "$source_dir/README.md" >"$use/map2bmp.c"
run sh -c 'cc -Wall -Werror -o map2bmp map2bmp.c $(pkg-config --cflags --libs mapkit) &&
  ./map2bmp <SAMPLE.MAP >C.BMP' || fail "a C program through pkg-config mapkit"
cmp -s "$use/SAMPLE.BMP" "$use/C.BMP" || fail "the C program's bitmap differs from map's"
mkdir -p "$use/cmake"
{
  echo 'cmake_minimum_required(VERSION 3.25)'
  echo 'project(map2bmp LANGUAGES C)'
  awk '/^```cmake$/{on=1; next} on && /^```/{on=0} on' "$source_dir/README.md" | sed 's|map2bmp\.c|../map2bmp.c|'
} >"$use/cmake/CMakeLists.txt"
run sh -c 'cmake -S cmake -B cmake/build >cmake.log 2>&1 && cmake --build cmake/build >>cmake.log 2>&1 &&
  cmake/build/map2bmp <SAMPLE.MAP >CMAKE.BMP' || fail "a C program through find_package(mapkit): $(cat "$use/cmake.log")"
cmp -s "$use/SAMPLE.BMP" "$use/CMAKE.BMP" || fail "the CMake-built program's bitmap differs from map's"
run python3 -c 'import mapkit.pillow, sys
from PIL import Image
image = Image.open("SAMPLE.MAP")
assert (image.format, image.mode, image.size) == ("MAP", "P", (320, 200)), image
image.save("PILLOW.PNG")
assert mapkit.__file__.startswith("/usr/lib/python3/dist-packages/"), mapkit.__file__' ||
  fail "python3-mapkit and Pillow"
[[ "$(run python3 -c 'import mapkit; print(mapkit.library_version())' 2>&1)" == "${version%%-*}" ]] ||
  fail "python3-mapkit loaded another library: $(run python3 -c 'import mapkit; print(mapkit.library_version())' 2>&1)"
# Where a package brings a gdk-pixbuf loader: the MIME type its XML declares, and the
# loader, through the system's own caches (which the packages' triggers refresh).
mime_xml=$(grep -m1 '^/usr/share/mime/packages/.*\.xml$' "$work/files" || true)
if grep -q '/gdk-pixbuf-2.0/.*/loaders/.*\.so$' "$work/files" && [[ -n "$mime_xml" ]]; then
  mime_type=$(sed -n 's/.*<mime-type type="\([^"]*\)".*/\1/p' "$mime_xml" | head -n 1)
  run python3 - "$mime_type" <<'PYTHON' || fail "gdk-pixbuf and the MIME type on SAMPLE.MAP"
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio
data = open("SAMPLE.MAP", "rb").read()
guessed, _ = Gio.content_type_guess("SAMPLE.MAP", data)
assert guessed == sys.argv[1], (guessed, sys.argv[1])
assert Gio.content_type_guess(None, data)[0] == sys.argv[1], "by its content alone"
pixbuf = GdkPixbuf.Pixbuf.new_from_file("SAMPLE.MAP")
assert (pixbuf.get_width(), pixbuf.get_height()) == (320, 200), pixbuf
PYTHON
  echo "gdk-pixbuf loader and MIME type $mime_type: through the system's caches"
fi

echo "== purge"
apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
left=$(while IFS= read -r path; do if [[ -e "$path" || -L "$path" ]]; then echo "$path"; fi; done <"$work/files")
[[ -z "$left" ]] || fail "left after the purge: $left"
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [[ -z "$status" || "$status" == "un "* ]] || fail "$package is still known to dpkg: $status"
done
[[ -z "$(PATH=$system_path ldconfig -p | grep libmapkit || true)" ]] || fail "libmapkit is still in ld.so's cache"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "Debian packages: all passed"
