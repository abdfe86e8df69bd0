#!/usr/bin/env bash
# Measures orvantix-gui end to end in its real window against the fake DXtrade server, under a
# private X server, session bus and keyring. Run by hand; it is no test. It reports, each line
# with the load average it was taken under:
# - cold start to a painted window;
# - the key path: from the X server taking a Shift+! hotkey (pressed by one long-lived XTest
#   client and stamped by the server's RECORD extension) to the order's pre-check request at
#   the fake server; median, p90 and p99 over --presses, idle (small account, then 1,000 working
#   orders + 500 positions) and under a quote stream (--quotes-per-s, 100) with those orders and
#   positions;
# - CPU of the program and of each web process (and of each one's main thread) under that
#   stream, and each one's CPU time per quote;
# - PSS and RSS of each process at the start of the load, each minute, and after --soak-minutes;
# - under the same load, a quote's way to the screen: from the fake server pushing a quote to the
#   order bar's quote line showing it, or a newer one, in a frame the web process painted (each
#   quote's bid names it; a recorder installed through WebKit's remote inspector stamps the
#   frames by the page's clock, carried onto ours by its wall-clock origin); median, p90, p99
#   and the share over 50 ms, over --screen-seconds (10) of the stream;
# - last, the page's main-thread time per state-update: the CPU time of the web process's main
#   thread per state-update the page handled (counted by a listener installed through WebKit's
#   remote inspector), then WebKit's own Timeline (script, style, layout, paint, other), whose
#   wall-clock spans also hold the time the thread waited for a core on a busy machine.
# Given a "before" side, it measures both sides in turns, each round in the other order than the
# last, and ends with a table of both sides' figures: --before PROGRAM (another orvantix-gui, such
# as a build of main), --before-env VAR=VALUE (repeatable: the "before" side's environment; with
# no --before, this build's program runs with it), --rounds N (1).
#   bash scripts/measure-e2e.sh [build folder] [e2e_measure options]
# e.g. bash scripts/measure-e2e.sh build/release --soak-minutes 2 --raw-dir /tmp/figures
#      bash scripts/measure-e2e.sh build/release --before-env ORVANTIX_COMPOSITING=1 --rounds 2
# Options: --presses N (100), --quotes-per-s R (100), --soak-minutes M (10), --cpu-seconds S (20), --timeline-seconds S
# (10 per pass), --screen-seconds S (10; 0 skips it), --cold-starts N (5), --no-timeline (no
# remote inspector at all, so neither the quote's way to the screen nor the Timeline), --raw-dir
# DIR (per-press times, memory samples, each quote's time to the screen and the frames that drew
# the line, and the Timeline's records; a side's files start with its name).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
build=$(realpath "$build")
cmake --build "$build" --target e2e_measure orvantix-gui >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/tmp"
HOME="$scratch/home" TMPDIR="$scratch/tmp" XDG_CONFIG_HOME="" XDG_DATA_HOME="" \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$root/scripts/private-keyring.sh" \
    "$build/tests/e2e/e2e_measure" "$build/gui/orvantix-gui" "$@"
