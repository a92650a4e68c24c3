#!/usr/bin/env bash
# Unpacks the Debian source of each named binary package into DIR, at the version that is
# installed (the newest one otherwise), and prints the folder of each. The deb-src entries
# are made from this machine's own apt sources into a private apt state under DIR, so the
# system's configuration is left as it is and nothing needs root. A source already
# unpacked in DIR is used again.
# Usage: tools/debian-source.sh DIR PACKAGE...   (for instance: DIR libspng0 zlib1g)
set -euo pipefail
(($# >= 2)) || { echo "usage: tools/debian-source.sh DIR PACKAGE..." >&2; exit 1; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)
shift
apt_state="$dir/apt"
apt_options=(-o "Dir::Etc::SourceList=$apt_state/sources.list" -o "Dir::Etc::SourceParts=$apt_state/parts"
  -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User=root)

make_source_entries() {
  mkdir -p "$apt_state/parts" "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
  local file
  : >"$apt_state/sources.list"
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] && sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >>"$apt_state/sources.list"
  done
  rm -f "$apt_state/parts"/*.sources
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] && sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$file" \
      >"$apt_state/parts/$(basename "$file")"
  done
  apt-get "${apt_options[@]}" update -qq >/dev/null
}

for package in "$@"; do
  source_name=$package source_version=
  if fields=$(dpkg-query -W -f='${db:Status-Status} ${source:Package} ${source:Version}' "$package" 2>/dev/null) &&
    [[ "$fields" == installed\ * ]]; then
    read -r _ source_name source_version <<<"$fields"
  else
    [[ -d "$apt_state/lists" ]] || make_source_entries
    source_name=$(apt-cache "${apt_options[@]}" showsrc "$package" | sed -n 's/^Package: //p' | head -n 1)
    [[ -n "$source_name" ]] || { echo "debian-source: no source package for $package" >&2; exit 2; }
  fi
  upstream=${source_version#*:}
  upstream=${upstream%-*}
  found=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$source_name-${upstream:-*}" | head -n 1)
  if [[ -z "$found" ]]; then
    [[ -d "$apt_state/lists" ]] || make_source_entries
    (cd "$dir" && apt-get "${apt_options[@]}" source -qq "$source_name${source_version:+=$source_version}" \
      >/dev/null 2>"$apt_state/source.log") || { cat "$apt_state/source.log" >&2; exit 2; }
    found=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$source_name-${upstream:-*}" | head -n 1)
  fi
  [[ -n "$found" ]] || { echo "debian-source: no source folder for $package" >&2; exit 2; }
  echo "$found"
done
