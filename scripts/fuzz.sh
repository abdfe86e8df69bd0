#!/usr/bin/env bash
# Fuzzes every harness in fuzz/ for a bounded time with AFL++ (GCC assembler mode), then
# replays the seeds and everything the run kept under AddressSanitizer + UBSan. Fails on a
# crash, a hang (an input running past the time-out) or a sanitizer report.
#   bash scripts/fuzz.sh [seconds per harness, default 60] [sanitizer build folder]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
replay_build=${2:-build/sanitize}
jobs=$(nproc)

echo "== fuzz: building the harnesses with afl-g++"
AFL_CC_COMPILER=GCC AFL_QUIET=1 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1" -DCMAKE_CXX_COMPILER=afl-g++ -DORVANTIX_FUZZ_ENGINE=afl \
  -DORVANTIX_TESTS=OFF -DORVANTIX_BENCH=OFF >/dev/null
AFL_CC_COMPILER=GCC AFL_QUIET=1 cmake --build build/fuzz -j "$jobs" --target fuzz_harnesses

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
harnesses=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  harnesses+=("${name%_fuzz}")
done

# As many harnesses at once as there are cores, each on one.
echo "== fuzz: ${#harnesses[@]} harnesses, ${seconds} s each"
run_one() {
  local name=$1
  # The AFL build carries no sanitizer, and afl-fuzz refuses the sanitizer pass's options.
  # afl-fuzz must check the binary: that check finds the driver's persistent loop, which runs
  # thousands of inputs per process instead of one fork each (about 50 times faster).
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS \
    AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 \
    AFL_QUIET=1 \
    afl-fuzz -i "fuzz/corpus/$name" -o "$out/$name" -t 3000 -m none -V "$seconds" \
      -- "build/fuzz/fuzz/${name}_fuzz" >"$out/$name.log" 2>&1 || {
    echo "afl-fuzz failed for $name:" >&2
    tail -20 "$out/$name.log" >&2
    return 1
  }
}
pids=()
status=0
for name in "${harnesses[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
[ $status -eq 0 ] || exit 1

found=0
for name in "${harnesses[@]}"; do
  stats="$out/$name/default/fuzzer_stats"
  execs=$(awk -F: '/^execs_done/ {gsub(/ /,"",$2); print $2}' "$stats" 2>/dev/null || echo "?")
  paths=$(awk -F: '/^corpus_count/ {gsub(/ /,"",$2); print $2}' "$stats" 2>/dev/null || echo "?")
  crashes=$(find "$out/$name/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
  hangs=$(find "$out/$name/default/hangs" -type f -name 'id:*' 2>/dev/null | wc -l)
  echo "fuzz $name: ${execs} runs, ${paths} inputs kept, ${crashes} crashes, ${hangs} hangs"
  if [ "$crashes" -gt 0 ] || [ "$hangs" -gt 0 ]; then
    found=1
    mkdir -p "fuzz/findings/$name"
    cp "$out/$name/default/crashes/"id:* "$out/$name/default/hangs/"id:* "fuzz/findings/$name/" 2>/dev/null || true
    echo "  kept in fuzz/findings/$name: add them to fuzz/regressions/$name once mended" >&2
  fi
done

echo "== fuzz: replaying seeds and kept inputs under the sanitizers"
cmake --build "$replay_build" -j "$jobs" --target fuzz_harnesses
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for name in "${harnesses[@]}"; do
  timeout 600 "$replay_build/fuzz/${name}_fuzz" "fuzz/corpus/$name" "fuzz/regressions/$name" \
    "$out/$name/default/queue" "$out/$name/default/crashes" "$out/$name/default/hangs"
done
[ $found -eq 0 ] || { echo "fuzzing found crashes or hangs" >&2; exit 1; }
