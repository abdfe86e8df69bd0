#!/usr/bin/env bash
# bench/page/run.sh [BEFORE_REF] [ROUNDS]: the page benchmark for the page of BEFORE_REF (default
# main) and for this worktree's page, taken in turns in one run so both meet the same load: in a
# WebKitGTK window under Xvfb, once with WebKit's compositing on and once with it off as the
# program draws, and in headless Chromium. Needs build/release's webkit_page_bench
# (cmake --build build/release --target webkit_page_bench) and node_modules (npm ci). FLOOD_SECONDS sets
# the length of each flood (default 5), RATE the quotes per second (default 100) and FRAME_MS the
# frame the program makes at most one update in (default 33, as the program; 0 makes one per quote).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
before_ref=${1:-main}
rounds=${2:-2}
seconds=${FLOOD_SECONDS:-5}
pace=(--rate "${RATE:-100}" --frame-ms "${FRAME_MS:-33}")
bench=$root/build/release/bench/page/webkit_page_bench
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git -C "$root" archive "$before_ref" frontend | tar -x -C "$scratch"

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average at the start: $(load) ($(nproc) cores)"
for round in $(seq "$rounds"); do
  for side in before after; do
    if [ "$side" = before ]; then page=$scratch/frontend; name=$before_ref; else page=$root/frontend; name="this worktree"; fi
    echo "== round $round, $side: the page of $name; load average $(load)"
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
      "$bench" "$page" "$root/tests/page/redraw_probe.js" "$root/bench/page/flood.js" --seconds "$seconds" "${pace[@]}" \
      2>"$scratch/webkit.err" | grep '^#' || { cat "$scratch/webkit.err" >&2; exit 1; }
    node "$root/bench/page/chromium_page_bench.mjs" --frontend "$page" --seconds "$seconds" "${pace[@]}" | grep '^#'
  done
done
echo "load average at the end: $(load)"
