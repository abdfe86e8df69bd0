#!/usr/bin/env bash
# Measures orvantix-gui under a private X server: the time from start to a painted page, and
# the resident memory of the program and its web processes once the page is shown.
#   bash scripts/measure-gui.sh [path/to/orvantix-gui] [runs]
set -euo pipefail

program=${1:-build/release/gui/orvantix-gui}
runs=${2:-5}
program=$(realpath "$program")

if [ -z "${ORVANTIX_MEASURE_INNER:-}" ]; then
  export ORVANTIX_MEASURE_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "$program" "$runs"
fi

descendants() {
  local pid=$1
  echo "$pid"
  for child in $(pgrep -P "$pid" || true); do descendants "$child"; done
}

for run in $(seq 1 "$runs"); do
  # A fresh profile each time: no WebKit caches, nothing of an earlier run.
  scratch=$(mktemp -d)
  start=$(date +%s%N)
  HOME=$scratch APPDATA=$scratch TMPDIR=$scratch "$program" 2>/dev/null &
  pid=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --all --pid "$pid" | head -n 1)
  shown=$(date +%s%N)
  painted=""
  for _ in $(seq 1 400); do
    import -window "$window" "$scratch/shot.png" 2>/dev/null || true
    colours=$(identify -format %k "$scratch/shot.png" 2>/dev/null || echo 0)
    if [ "$colours" -gt 16 ]; then painted=$(date +%s%N); break; fi
  done
  # Processor time spent up to the paint: a figure a busy machine stretches less than the
  # wall-clock time.
  ticks=0
  split=""
  for process in $(descendants "$pid"); do
    own=$(awk '{print $14 + $15}' /proc/"$process"/stat)
    ticks=$(( ticks + own ))
    split+=" $(tr -d '\0' < /proc/"$process"/comm) $(( own * 1000 / $(getconf CLK_TCK) ))"
  done
  cpu_ms=$(( ticks * 1000 / $(getconf CLK_TCK) ))
  sleep 2  # let the page settle before reading memory
  report="run $run: window after $(( (shown - start) / 1000000 )) ms, painted after $(( (painted - start) / 1000000 )) ms (processor time ${cpu_ms} ms:${split});"
  for process in $(descendants "$pid"); do
    name=$(tr -d '\0' < /proc/"$process"/comm)
    rss=$(awk '/^VmRSS/ {print $2}' /proc/"$process"/status)
    pss=$(awk '/^Pss:/ {print $2}' /proc/"$process"/smaps_rollup)
    report+=" $name rss $((rss / 1024)) MiB pss $((pss / 1024)) MiB;"
  done
  echo "$report"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$scratch"
done
