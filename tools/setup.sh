#!/usr/bin/env bash
# Installs the Debian packages that the build needs (and, with --tests, those the tests
# need), through apt-get, with sudo when not run as root. Does nothing when they are all
# there; on a system without dpkg it says what to install and lets the build try.
# Usage: tools/setup.sh [--tests]
set -euo pipefail

build_packages=(cmake g++ make pkg-config libspng-dev)
test_packages=(libgtest-dev libgmock-dev netpbm imagemagick groff-base man-db python3 python3-pil
  python3-pytest python3-setuptools python3-venv python3-pip python3-wheel pngcheck
  emscripten chromium libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info file python3-gi
  gir1.2-gdkpixbuf-2.0 libglib2.0-bin qt6-base-dev qtbase5-dev gimp libgimp2.0-dev optipng)

packages=("${build_packages[@]}")
case "${1:-}" in
  --tests) packages+=("${test_packages[@]}") ;;
  "") ;;
  *)
    echo "usage: tools/setup.sh [--tests]" >&2
    exit 1
    ;;
esac

if ! command -v dpkg >/dev/null 2>&1; then
  echo "setup: not a Debian system; install these or their equivalents: ${packages[*]}" >&2
  exit 0
fi
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
install_page_packages() {
  # The browser page's bundler, zip library and test driver, at the versions web/package-lock.json pins.
  [[ "${1:-}" == --tests ]] || return 0
  if command -v npm >/dev/null 2>&1; then
    npm ci --prefix "$(dirname "$0")/../web" --no-audit --no-fund --loglevel=error >/dev/null
  else
    echo "setup: npm not found: the browser page is left out" >&2
  fi
}
if ((${#missing[@]} == 0)); then
  install_page_packages "$@"
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || {
    echo "setup: needs root (or sudo) to install: ${missing[*]}" >&2
    exit 1
  }
  as_root=(sudo)
fi
echo "setup: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" </dev/null >/dev/null
install_page_packages "$@"
