#!/usr/bin/env bash
# Measures the limit-buy hotkey's order in the program's real window over a TLS link with a set
# round trip: from the X server taking Shift+! (pressed by one long-lived XTest client and
# stamped by the server's RECORD extension) to the order's request at the fake DXtrade server,
# and the pre-check's leg, median and p90 at each round trip (0 2 20 60 ms unless told). The
# program runs in a client network namespace and the fake, serving TLS with a CA made for the
# run, in a server one, joined by a link that delays every packet by half the round trip each
# way (tests/e2e/measure_link_main.cpp). The program trusts that CA through a mount namespace of
# its own, where a file holding the CA is bound over libcurl's CA file; the machine's trust
# store is not touched, which this script checks at the end.
# Run by hand, as root; it is no test. It runs under a private X server, and a private session
# bus with an unlocked keyring, the bus on a path socket: an abstract one is bound to the
# network namespace it was made in, where the program is not.
#   bash scripts/measure-window-link.sh [build folder] [--before PROGRAM] [--presses N]
#        [--rtts "0 2 20 60"] [--raw-dir DIR]
# --before PROGRAM: another orvantix-gui (such as a build of main), measured in turns with this
# build's at each round trip, each round trip in the other order than the last. The table ends
# the run: key -> order, median (p90), of each side, the limit 1.2 x (1.5 RTT + processing),
# processing being this build's median at the first round trip given (0 ms: the link without
# delay), each side's ratio to it, then the pre-check's leg and the rest of the way.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
build=$(realpath "$build")
if [ "$(id -u)" != 0 ]; then
  echo "run as root: the measurement makes network namespaces and a mount namespace" >&2
  exit 1
fi
cmake --build "$build" --target e2e_measure_link orvantix-gui >/dev/null

trust=/etc/ssl/certs/ca-certificates.crt
trust_sum=$(sha256sum <"$trust")
scratch=$(mktemp -d)
bus_pid=
finish() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap finish EXIT
mkdir -p "$scratch/home" "$scratch/tmp" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME=$scratch/home TMPDIR=$scratch/tmp XDG_RUNTIME_DIR=$scratch/runtime
export XDG_CONFIG_HOME="" XDG_DATA_HOME=""
dbus-daemon --session --address="unix:path=$scratch/bus" --fork --print-address=3 --print-pid=4 \
  3>"$scratch/bus.address" 4>"$scratch/bus.pid"
bus_pid=$(cat "$scratch/bus.pid")
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$scratch/bus.address")
export DBUS_SESSION_BUS_ADDRESS
# The keyring leaves with the bus it serves.
source "$root/scripts/private-keyring.sh"
private_keyring_start test-pass

status=0
xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/tests/e2e/e2e_measure_link" "$build/gui/orvantix-gui" "$@" || status=$?

if [ "$(sha256sum <"$trust")" != "$trust_sum" ] || findmnt "$trust" >/dev/null; then
  echo "$trust is not as it was before the run" >&2
  exit 1
fi
echo "$trust unchanged (sha256 ${trust_sum%% *})"
exit "$status"
