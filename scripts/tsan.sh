#!/usr/bin/env bash
# Builds the threaded test programs with ThreadSanitizer and runs them; any report fails.
#   bash scripts/tsan.sh [build folder, default build/tsan]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=${1:-build/tsan}
jobs=$(nproc)

# Line tables (-g1) name every frame of a report and build in half the time of full -g.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DORVANTIX_SANITIZE_THREAD=ON -DORVANTIX_BENCH=OFF -DORVANTIX_WERROR=ON >/dev/null
# The programs whose code runs threads: the channel, both back ends' clients and readers, the
# command layer's pool, pump and journal. Left out: the tests of pure decoders and mappings,
# which start no thread and which the sanitizer and fuzzing passes cover.
single_threaded='^(dxtrade_(chain|envelope|events|frames|frames_quiet|json_value_text|messages|text_cut|wire_records)|ibkr_(mapping|tws_wire)|app_(command_args|upper_case|refresh_window))_test$'
mapfile -t targets < <(ninja -C "$dir" -t targets all 2>/dev/null \
  | sed -n 's/^\(\(core_channel\|dxtrade\|ibkr\|app\)_[a-z_]*_test\): .*/\1/p' | sort -u \
  | grep -Ev "$single_threaded")
[ ${#targets[@]} -gt 0 ] || { echo "no threaded test programs found" >&2; exit 1; }
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} sh -c \
  'if "$0/tests/{}" >"$1/{}.log" 2>&1; then echo "tsan ok: {}"; else echo "tsan FAILED: {}"; tail -60 "$1/{}.log"; exit 1; fi' \
  "$dir" "$scratch"
