#!/usr/bin/env bash
# Runs the README's commands for one user's desktop install ("On the desktop", its bash
# block) as they are written, with HOME a scratch folder and the build as build/, then
# checks what they installed and made. Nothing outside the scratch folder changes.
# Usage: readme_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$scratch/home" "$scratch/work/sample"
ln -s "$build" "$scratch/work/build"
cp "$source_dir/sample/SAMPLE.MAP" "$scratch/work/sample/"
awk '/^## On the desktop/{on=1; next} on && /^## /{on=0} on && /^```bash$/{block=1; next}
  block && /^```/{block=0; next} block' "$source_dir/README.md" >"$scratch/commands"
[[ -s "$scratch/commands" ]] || fail "no commands in the README's desktop section"
cat "$scratch/commands"
# A sanitized module loads only after its runtime, which the tools do not bring.
tool_env=()
asan_runtime=$(ldd "$build/pixbuf-loader/libpixbufloader-map.so" 2>/dev/null | awk '/libasan/ {print $3}')
[[ -z "$asan_runtime" ]] || tool_env=(LD_PRELOAD="$asan_runtime" ASAN_OPTIONS=detect_leaks=0)
if ! (cd "$scratch/work" && env -u XDG_DATA_HOME -u XDG_DATA_DIRS -u GDK_PIXBUF_MODULE_FILE \
  -u QT_PLUGIN_PATH HOME="$scratch/home" "${tool_env[@]}" bash -euo pipefail "$scratch/commands" \
  >"$scratch/out" 2>&1 </dev/null); then
  fail "the commands failed"
fi
cat "$scratch/out"
grep -q "image/x-map-picture" "$scratch/out" || fail "GIO did not take the sample for a MAP picture"
grep -q "SAMPLE.MAP: MAP palette picture, with palette, 320x200" "$scratch/out" ||
  fail "file did not name the sample"
[[ "$(head -c 8 "$scratch/work/sample-thumbnail.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" == 89504e470d0a1a0a ]] ||
  fail "no PNG thumbnail"
local_dir="$scratch/home/.local"
for file in share/mime/packages/map-picture.xml share/thumbnailers/map-picture.thumbnailer \
  share/mapkit/map.magic share/mime/mime.cache loaders.cache; do
  [[ -f "$local_dir/$file" ]] || fail "$file was not made in the home's .local"
done
grep -q libpixbufloader-map.so "$local_dir/loaders.cache" || fail "the loader is not in loaders.cache"
if [[ -f "$build/qt6-plugins/imageformats/libqmap.so" ]]; then
  find "$local_dir/lib" -path '*qt6/plugins/imageformats/libqmap.so' | grep -q . ||
    fail "the Qt 6 plugin was not installed"
fi

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "desktop README commands: all passed"
