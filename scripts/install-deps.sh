#!/usr/bin/env bash
# Installs the system packages one purpose needs, only what is missing; with "test", also the
# npm packages the tests use. Safe to run again; needs root (or sudo) on Debian 12.
#   bash scripts/install-deps.sh run    # build and run the program (scripts/run.sh)
#   bash scripts/install-deps.sh demo   # and the fake servers of the paper desk (scripts/demo.sh)
#   bash scripts/install-deps.sh test   # and every tool of the tests (scripts/test.sh)
# Each list holds only what the one before it lacks, so a package is named once.
set -euo pipefail

# The compiler and build tools, the window (GTK 3, WebKitGTK and the software renderer it
# draws with), the Secret Service that holds the broker login, and the libraries the
# program links.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri fonts-dejavu-core libglib2.0-dev-bin
  libsecret-1-dev gnome-keyring dbus dbus-user-session
  libcurl4-openssl-dev libboost-dev libssl-dev libbrotli-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libfmt-dev libhowardhinnant-date-dev tzdata
  libsqlite3-dev libicu-dev
)
# The fake DXtrade server compresses its answers with zlib and zstd as well.
demo_packages=(zlib1g-dev libzstd-dev)
# The test frameworks; the private X server, key presses, screenshots and OCR of the window
# tests; the browser of the page tests; the fuzzer; network namespaces for the dead-link
# tests; the checks of the install and the Debian package; the C++ layout's check; git and a
# compiler cache for the clean-clone run; lld, which links the many test programs faster than
# GNU ld; the command-line tools the tests read files with; the locale sources a page test builds
# a German locale from.
test_packages=(
  git ccache lld libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils imagemagick libx11-dev libxtst-dev tesseract-ocr tesseract-ocr-eng
  chromium afl++ iproute2 openssl sqlite3
  desktop-file-utils appstream man-db groff-base dpkg-dev file lintian clang-format
  locales
)

purpose=${1:-}
case "$purpose" in
  run) packages=("${run_packages[@]}") ;;
  demo) packages=("${run_packages[@]}" "${demo_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${demo_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: bash scripts/install-deps.sh run|demo|test" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$purpose" = test ] || exit 0

# Test tools from npm, pinned by the lock file. Node.js 20 comes with the machine.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/package-lock.json" ]; then
  if ! command -v npm >/dev/null; then
    echo "npm is missing: install Node.js 20 first" >&2
    exit 1
  fi
  if [ ! -d "$root/node_modules" ] || [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
