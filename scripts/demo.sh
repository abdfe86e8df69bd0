#!/usr/bin/env bash
# A paper desk to try the program on without a broker account: builds the program and the
# project's fake DXtrade server (tests/e2e/paper_desk_main.cpp), starts the fake on loopback
# with a paper account, positions, working orders, instruments, a short-locate offer and
# moving quotes, writes scratch settings pointing at it, keeps the demo login in a private
# Secret Service started for this run (never your own keyring), and opens the program on it.
# Press "c" to connect. Closing the window stops everything the script started.
#   bash scripts/demo.sh [--ibkr] [program options]
# --ibkr: the fake TWS gateway instead, with a paper account, positions and a working order.
# Program options (-d) go to orvantix-gui.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ -z "${ORVANTIX_DEMO_SCRATCH:-}" ]; then
  bash scripts/install-deps.sh demo
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
    -DORVANTIX_TESTS=OFF -DORVANTIX_BENCH=OFF -DORVANTIX_DEMO=ON >/dev/null
  cmake --build build/release -j "$(nproc)" --target orvantix-gui orvantix_paper_desk
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/settings" "$scratch/data" "$scratch/cache" "$scratch/keyring/data" "$scratch/keyring/runtime"
  chmod 700 "$scratch/keyring/runtime"
  # A session bus of this run's own, so the Secret Service below is the only one the program
  # and the desk can reach. The settings, the journal and the web view's data stay in the
  # scratch folder. What the bus and the services it starts (the accessibility bus among
  # them) print goes to the desk's log, through a bus daemon whose output is sent there.
  printf '#!/bin/sh\nexec dbus-daemon "$@" >>%q 2>&1\n' "$scratch/paper-desk.log" >"$scratch/bus-daemon"
  chmod +x "$scratch/bus-daemon"
  status=0
  ORVANTIX_DEMO_SCRATCH=$scratch APPDATA="$scratch/settings" XDG_DATA_HOME="$scratch/data" \
    XDG_CACHE_HOME="$scratch/cache" dbus-run-session --dbus-daemon="$scratch/bus-daemon" -- \
    bash "$0" "$@" || status=$?
  exit "$status"
fi

scratch=$ORVANTIX_DEMO_SCRATCH
mode=dxtrade
if [ "${1:-}" = --ibkr ]; then
  mode=ibkr
  shift
fi
desk_log=$scratch/paper-desk.log
keyring_pid=
desk_pid=
stop_all() {
  for pid in $desk_pid $keyring_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -s "$desk_log" ]; then
    echo "The paper desk's log:"
    sed 's/^/  /' "$desk_log"
  fi
}
trap stop_all EXIT

# The keyring keeps its files and its control socket in the scratch folder; it unlocks with
# a password of its own and leaves when this script ends.
printf %s demo-keyring | XDG_DATA_HOME="$scratch/keyring/data" XDG_RUNTIME_DIR="$scratch/keyring/runtime" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$scratch/keyring.log" 2>&1 &
keyring_pid=$!
source scripts/private-keyring.sh
private_keyring_wait "$keyring_pid" ||
  { echo "demo: the private keyring did not start: $(cat "$scratch/keyring.log")" >&2; exit 1; }

# The client id the program connects to the gateway with; the desk's working order is this
# client's, so the program may cancel it.
client_id=7
desk_args=()
[ "$mode" = ibkr ] && desk_args=(--ibkr --client-id "$client_id")
build/release/tests/fakes/orvantix_paper_desk "${desk_args[@]}" >>"$desk_log" 2>&1 &
desk_pid=$!
address=
for _ in $(seq 1 100); do
  address=$(sed -n 's/^LISTENING //p' "$desk_log")
  [ -n "$address" ] && break
  kill -0 "$desk_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$address" ] || { echo "demo: the paper desk did not start: $(cat "$desk_log")" >&2; exit 1; }

mkdir -p "$APPDATA/orvantix"
if [ "$mode" = ibkr ]; then
  account=DU1234567
  cat >"$APPDATA/orvantix/config.toml" <<EOF
[broker]
broker_type = "ibkr"
base_url = "http://unused.invalid/"
gateway_address = "$address"
client_id = $client_id

[account]
id = "$account"
EOF
else
  account=A1
  cat >"$APPDATA/orvantix/config.toml" <<EOF
[broker]
broker_type = "dxtrade"
base_url = "$address"

[account]
id = "$account"
EOF
fi

# The program's own hotkeys, and market orders on Shift+M and Shift+N, which need no quote
# (the TWS back end has none).
cat >>"$APPDATA/orvantix/config.toml" <<EOF

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0

[[hotkeys]]
key = "Shift+@"
action = "limit_buy"
quantity = 2.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Alt+2"
action = "limit_sell"
quantity = 2.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+C"
action = "close_half"

[[hotkeys]]
key = "Shift+X"
action = "close_position"

[[hotkeys]]
key = "Shift+M"
action = "market_buy"
quantity = 1.0

[[hotkeys]]
key = "Shift+N"
action = "market_sell"
quantity = 1.0
EOF

echo "demo: the paper desk ($mode) listens on $address; settings in $APPDATA/orvantix/config.toml"
echo "demo: press c in the window to connect, ? for the hotkeys; close the window to stop"
status=0
build/release/gui/orvantix-gui "$@" || status=$?
exit "$status"
