#!/bin/bash
# The codec stands on src/common alone: every file of src/codec, and every file of
# src/common that it reaches through its includes (with the source file of each header
# reached), includes only files of src/codec and src/common. Opening files is left to
# the callers, so nothing here may reach the platform layer, the exchange formats, the
# driver or the library's interface.
# Usage: codec_layers_test.sh SOURCE_DIR
set -u
src="$1/src"
cd "$src" || exit 2

declare -A seen=()
queue=()
for file in codec/*; do queue+=("$file"); done
failed=0
while ((${#queue[@]} > 0)); do
  file="${queue[0]}"
  queue=("${queue[@]:1}")
  [[ -n "${seen[$file]:-}" ]] && continue
  seen[$file]=1
  # The source file beside a header of src/common belongs to what the codec is built on.
  if [[ "$file" == common/*.h && -f "${file%.h}.cpp" ]]; then queue+=("${file%.h}.cpp"); fi
  while read -r name; do
    # A name is looked up beside the file first, then from src/.
    if [[ -f "$(dirname "$file")/$name" ]]; then
      target="$(dirname "$file")/$name"
    else
      target="$name"
    fi
    case "$target" in
      codec/* | common/*)
        if [[ ! -f "$target" ]]; then
          echo "$file includes \"$name\", which does not exist"
          failed=1
        fi
        queue+=("$target")
        ;;
      *)
        echo "$file includes \"$name\": the codec may include only src/codec and src/common"
        failed=1
        ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done

if ((failed == 0)); then
  echo "codec layers: ${#seen[@]} files include only src/codec and src/common"
fi
exit "$failed"
