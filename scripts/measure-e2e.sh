#!/usr/bin/env bash
# Measures orvantix-gui end to end in its real window against the fake DXtrade server, under a
# private X server, session bus and keyring: cold start to a painted window, memory of the
# program and its web processes while connected, hotkey press to the pre-check request (idle
# and under 100 quotes/s with 1,000 orders), and CPU time per state update.
#   bash scripts/measure-e2e.sh [build folder]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
cmake --build "$build" --target e2e_measure orvantix-gui >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/tmp"
HOME="$scratch/home" TMPDIR="$scratch/tmp" XDG_CONFIG_HOME="" XDG_DATA_HOME="" \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- sh -c \
    'printf %s test-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"' \
    "$build/tests/e2e/e2e_measure" "$build/gui/orvantix-gui"
