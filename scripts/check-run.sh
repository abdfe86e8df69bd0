#!/usr/bin/env bash
# Checks the README's way to start the program: `bash scripts/run.sh` on a clean clone of this
# checkout's HEAD opens the titled window and paints the page under a private X server; the
# window is then closed with Ctrl+W and the program must exit cleanly.
#   bash scripts/check-run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ORVANTIX_CHECK_RUN_INNER:-}" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  git clone -q --no-hardlinks "$root" "$scratch/clone"
  mkdir -p "$scratch/home" "$scratch/tmp" "$scratch/appdata"
  # A compiler cache, where there is one, keyed on paths inside the clone so the clone's build
  # shares what the checkout's own release build stored (scripts/test.sh sets its folder).
  if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR="$scratch/clone" CCACHE_NOHASHDIR=true
  fi
  ORVANTIX_CHECK_RUN_INNER=1 HOME="$scratch/home" TMPDIR="$scratch/tmp" APPDATA="$scratch/appdata" \
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "$scratch"
  exit $?
fi

scratch=$1
cd "$scratch/clone"
bash scripts/run.sh >"$scratch/run.log" 2>&1 &
pid=$!
fail() {
  echo "check-run: $1" >&2
  tail -n 30 "$scratch/run.log" >&2 || true
  kill "$pid" 2>/dev/null || true
  exit 1
}
# The script builds first: the window may take as long as a whole build. Asked again and again
# rather than once with --sync, which gives up when a window goes away while it reads the tree
# (GTK makes and drops windows of its own while the program starts).
window=""
deadline=$((SECONDS + 2400))
while [ -z "$window" ] && [ "$SECONDS" -lt "$deadline" ]; do
  window=$(xdotool search --name '^orvantix v0' 2>/dev/null | head -n 1) || true
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || fail "scripts/run.sh ended before a window titled \"orvantix v...\" appeared"
  sleep 0.5
done
[ -n "$window" ] || fail "no window titled \"orvantix v...\" appeared"
painted=""
for _ in $(seq 1 300); do
  import -window "$window" "$scratch/shot.png" 2>/dev/null || true
  colours=$(identify -format %k "$scratch/shot.png" 2>/dev/null || echo 0)
  if [ "$colours" -gt 16 ]; then painted=yes; break; fi
  sleep 0.1
done
[ -n "$painted" ] || fail "the window never painted"
title=$(xdotool getwindowname "$window")
# Ctrl+W makes the page close its window; while the hotkey splash is up the first key only
# dismisses it, so a second press may be needed.
for _ in 1 2 3; do
  xdotool windowfocus --sync "$window" key ctrl+w 2>/dev/null || true
  for _ in $(seq 1 30); do
    kill -0 "$pid" 2>/dev/null || break 2
    sleep 0.1
  done
done
kill -0 "$pid" 2>/dev/null && fail "the window did not close on Ctrl+W"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the program exited with status $status"
echo "check-run: \"$title\" opened, painted and closed on Ctrl+W"
