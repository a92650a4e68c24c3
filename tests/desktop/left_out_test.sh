#!/usr/bin/env bash
# Configures the project as on a machine without gdk-pixbuf and Qt (neither is found), and
# checks that the configure succeeds and says what it left out.
# Usage: left_out_test.sh SOURCE_DIR
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! PKG_CONFIG_LIBDIR="$scratch/none" cmake -S "$1" -B "$scratch/build" -DMAP_BUILD_TESTS=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Qt5=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON >"$scratch/out" 2>&1; then
  cat "$scratch/out"
  echo "FAIL: the configure failed"
  exit 1
fi
expected="-- desktop: left out: gdk-pixbuf loader (Debian: libgdk-pixbuf-2.0-dev), Qt 5 image plugin (Debian: qtbase5-dev), Qt 6 image plugin (Debian: qt6-base-dev)"
if ! grep -qxF -- "$expected" "$scratch/out"; then
  grep desktop "$scratch/out" || true
  echo "FAIL: not said what was left out"
  exit 1
fi
echo "desktop pieces left out: passed"
