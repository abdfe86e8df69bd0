#!/usr/bin/env bash
# Builds the threaded test programs with ThreadSanitizer and runs them; any report fails.
#   bash scripts/tsan.sh [build folder, default build/tsan]
# The build also runs alone, so scripts/test.sh can build beside other work and run later:
#   bash scripts/tsan.sh build [build folder]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_only=
if [ "${1:-}" = build ]; then
  build_only=yes
  shift
fi
dir=${1:-build/tsan}
jobs=$(nproc)

# CMakePresets.json's tsan build: line tables (-g1) name every frame of a report and build in
# half the time of full -g.
cmake --preset tsan -B "$dir" >/dev/null
# The programs whose code runs threads: the channel, both back ends' clients and readers, the
# command layer's pool, pump and journal. Left out: core's other programs and the quiet
# frames check, pure decoders and stores that start no thread of ours, which the sanitizer
# and fuzzing passes cover. The few pure files inside these programs cost little here.
targets=(core_channel_test dxtrade_tests dxtrade_debug_tests ibkr_tests app_tests app_event_pump_debug_test)
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
[ -z "$build_only" ] || exit 0

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Each program runs in shards (GoogleTest's own split), so its tests' waits on loopback
# peers overlap across the cores instead of adding up.
shards=$(( jobs > 4 ? jobs : 4 ))
for target in "${targets[@]}"; do
  for ((shard = 0; shard < shards; shard++)); do echo "$target $shard"; done
done | xargs -P "$jobs" -L 1 sh -c \
  'log="$0/$3.$4.log"
   if GTEST_TOTAL_SHARDS=$1 GTEST_SHARD_INDEX=$4 "$2/tests/$3" >"$log" 2>&1; then echo "tsan ok: $3 shard $4"
   else echo "tsan FAILED: $3 shard $4"; tail -60 "$log"; exit 1; fi' \
  "$scratch" "$shards" "$dir"
