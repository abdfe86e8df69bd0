#!/usr/bin/env bash
# Measures an order's way from place_order (what a trading key calls) to its request at the fake
# DXtrade server, over TLS on a link with a set round trip between two network namespaces that
# tests/tools/order_link_probe makes for itself (a TUN device in each, the probe delaying every
# packet by half the round trip each way; a CA made for the run and trusted only by the probe's
# agent: the machine's trust store is not touched).
# Run by hand, as root; it is no test. The native path only: no window, no X server.
#   bash scripts/measure-order-link.sh [build folder] [--before TREE] [--orders N] [--rtts "0 2 20 60"]
#     [--close-unused-ms C]
# --close-unused-ms C: the server closes, every C ms, each connection that has sent nothing yet,
# as a server with a short limit for an idle connection's first request does; the probe's line
# then says how many orders went out on a connection opened after their key (fresh_connections).
# --before TREE: a source tree (such as a checkout of main) whose build/release holds its built
# libraries; the same probe source is compiled against them, and both sides run in turns, each
# round trip once on each side, so the table compares them under the same load.
# The table: medians of key -> order at the server, the limit 1.5 RTT + processing, where
# processing is this build's median at the first round trip given (0 ms by default: the link
# without delay), and each side's ratio to that limit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:--} in
  -*) build=$root/build/release ;;
  *) build=$1; shift ;;
esac
before_tree=
orders=15
rtts="0 2 20 60"
probe_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --before) before_tree=$(realpath "$2"); shift 2 ;;
    --orders) orders=$2; shift 2 ;;
    --rtts) rtts=$2; shift 2 ;;
    --close-unused-ms) probe_options+=(--close-unused-ms "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build=$(realpath "$build")
cmake --build "$build" --target order_link_probe >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
after_probe=$build/tests/order_link_probe

before_probe=
if [ -n "$before_tree" ]; then
  # The before side's own libraries, with the link line its dxtrade test program uses.
  before_build=$before_tree/build/release
  link=$(awk '/^build tests\/dxtrade_tests /{found=1} found && /^  LINK_LIBRARIES = /{sub(/^  LINK_LIBRARIES = /, ""); print; exit}' \
    "$before_build/build.ninja" | tr ' ' '\n' | grep -v -e gtest -e gmock | tr '\n' ' ')
  before_probe=$scratch/order_link_probe_before
  # Its headers first; this tree's after them, for the test-support headers the probe has
  # gained since (the delayed link).
  (cd "$before_build" && g++ -std=c++23 -O2 -DBOOST_ALL_NO_LIB -DFMT_SHARED -I"$before_tree" -I"$root" \
    "$root/tests/tools/order_link_probe.cpp" -o "$before_probe" $link)
fi

# One side at one round trip: its probe's line on standard error, its median on standard output.
probe() {
  local line
  line=$("$1" --orders "$orders" "${probe_options[@]}" "$2" 2>"$scratch/probe.err") || grep -v '^\[order\]' "$scratch/probe.err" >&2
  echo "$3 $line" >&2
  sed -n 's/.*key_to_order_ms=\([0-9.]*\).*/\1/p' <<<"$line"
}

declare -A after before
for rtt in $rtts; do
  after[$rtt]=$(probe "$after_probe" "$rtt" after)
  if [ -n "$before_probe" ]; then before[$rtt]=$(probe "$before_probe" "$rtt" before); fi
done

first=${rtts%% *}
processing=${after[$first]:-0}
printf '| round trip | before | after | limit (1.5 RTT + %s ms) | before / limit | after / limit |\n' "$processing"
printf '|---|---|---|---|---|---|\n'
for rtt in $rtts; do
  awk -v rtt="$rtt" -v b="${before[$rtt]:-}" -v a="${after[$rtt]:-}" -v p="$processing" 'BEGIN {
    limit = 1.5 * rtt + p
    rb = (b == "" || limit == 0) ? "-" : sprintf("%.2f", b / limit)
    ra = (a == "" || limit == 0) ? "-" : sprintf("%.2f", a / limit)
    printf "| %s ms | %s | %s | %.1f ms | %s | %s |\n", rtt, (b == "" ? "-" : b " ms"), (a == "" ? "-" : a " ms"), limit, rb, ra
  }'
done
