#!/usr/bin/env bash
# Installs every system package the build and the tests need, only what is missing, and the
# npm packages the tests use. Safe to run again; needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri fonts-dejavu-core
  xvfb xauth xdotool x11-utils imagemagick libglib2.0-dev-bin libx11-dev libxtst-dev
  libsecret-1-dev gnome-keyring dbus dbus-user-session
  libcurl4-openssl-dev libboost-dev libssl-dev openssl
  zlib1g-dev libbrotli-dev libzstd-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libfmt-dev libhowardhinnant-date-dev tzdata
  libsqlite3-dev sqlite3 libicu-dev libgtest-dev libgmock-dev libbenchmark-dev
  chromium afl++ tesseract-ocr tesseract-ocr-eng iproute2
)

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
