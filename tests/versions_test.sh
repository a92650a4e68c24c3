#!/usr/bin/env bash
# One version everywhere: what CMake's project() says is what the header, the library, every
# installed program's --version, the manual pages' footers, the Python package, the Debian
# changelog and the names the README gives the zip and the wheel say.
# Usage: versions_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || { echo "FAIL: project version '$version'"; exit 1; }
echo "project version $version"
expect() {  # what, found
  [[ "$2" == "$version" ]] || fail "$1 says '$2'"
}

header="$source_dir/include/mapkit.h"
define() { sed -n "s/^#define $1 \"*\([^\"]*\)\"*$/\1/p" "$header"; }
expect "mapkit.h" "$(define MAPKIT_VERSION_MAJOR).$(define MAPKIT_VERSION_MINOR).$(define MAPKIT_VERSION_PATCH)"
expect "mapkit.h's MAPKIT_VERSION_STRING" "$(define MAPKIT_VERSION_STRING)"
expect "the Python package" "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$source_dir/python/mapkit/__init__.py")"
expect "debian/changelog" "$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")"

# The footer of every manual page: .TH NAME SECTION DATE "program X.Y.Z" ...
for page in "$source_dir"/doc/*.[1-9]; do
  footer=$(sed -n '1s/^\.TH [^ ]* [0-9] "[^"]*" "\([^"]*\)".*/\1/p' "$page")
  expect "the footer of $(basename "$page") ($footer)" "${footer##* }"
done

for name in "map-$version-win64.zip" "mapkit-$version-py3-none-any.whl"; do
  grep -q -F "$name" "$source_dir/README.md" || fail "the README does not name $name"
done
stale=$(grep -o -E '(map-[0-9.]+-win64\.zip|mapkit-[0-9.]+(-py3-none-any\.whl|\.tar\.gz))' "$source_dir/README.md" |
  grep -v -F -e "-$version-" -e "-$version.tar" || true)
[[ -z "$stale" ]] || fail "the README names another version: $stale"

# Every installed program that answers --version names this version, and the library too.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for program in "$scratch/prefix/bin"/*; do
  if out=$("$program" --version </dev/null 2>/dev/null); then
    echo "$(basename "$program") --version: $out"
    [[ " $out " == *" $version"[\ ,]* ]] || fail "$(basename "$program") --version says '$out'"
  fi
done
library=$(find "$scratch/prefix" -name "libmapkit.so.*.*.*" | head -n 1)
expect "the shared library's file name" "${library##*/libmapkit.so.}"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "versions: all agree"
