#!/usr/bin/env bash
# Runs every benchmark: the codec and output writers against giflib (with the summary
# table), the instructions of one decode and one encode of every corpus picture against
# giflib's, then the whole-process comparison with cp, then the sizes of maptopng's PNG files.
#
#   bench/run_all.sh BUILD_DIR [benchmark options...]
#
# BUILD_DIR must be configured with -DMAP_BUILD_BENCH=ON (a Release build, the default).
set -euo pipefail
build=$(cd "${1:?usage: run_all.sh BUILD_DIR [benchmark options...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
"$build/bench/map_bench" --benchmark_min_time=0.3 "$@"
echo
"$here/instructions.sh" "$build"
echo
"$here/whole_process.sh" "$build"
echo
# Debian's python3 has Pillow; another on the PATH may not.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
"$python" "$here/png_size.py" "$build"
