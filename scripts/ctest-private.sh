#!/usr/bin/env bash
# Runs ctest with a scratch HOME and TMPDIR, its own session bus and an unlocked keyring, so no
# test ever touches the user's real keyring or settings, and a private X server for the window
# tests (label "gui"). The tests start once the keyring's default collection stands unlocked
# (scripts/private-keyring.sh). Run from the source tree, as ctest's presets are read there.
#   bash scripts/ctest-private.sh CTEST ARGS...   e.g. --preset dev -R NAME
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/tmp"
HOME="$scratch/home" TMPDIR="$scratch/tmp" XDG_CONFIG_HOME="" XDG_DATA_HOME="" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session -- bash "$root/scripts/private-keyring.sh" ctest "$@"
