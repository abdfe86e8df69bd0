#!/usr/bin/env bash
# Fuzzes every harness in fuzz/ for a bounded time with AFL++ (GCC assembler mode), each with
# its dictionary of the format's words (fuzz/dictionaries/NAME.dict), then replays the seeds
# and everything the run kept under AddressSanitizer + UBSan. Fails on a crash, a hang (an
# input that ran past the time-out and, run again alone, still does not end) or a sanitizer
# report.
#   bash scripts/fuzz.sh [seconds per harness, default 60] [sanitizer build folder]
# The three steps also run one by one, so scripts/test.sh can fuzz while other work waits:
#   bash scripts/fuzz.sh build
#   bash scripts/fuzz.sh run SECONDS OUT [harnesses at once, default one a core]
#   bash scripts/fuzz.sh replay SANITIZER_BUILD OUT
# OUT keeps what the run found; `replay` reads it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

harnesses=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  harnesses+=("${name%_fuzz}")
done

# The crashing and hanging inputs a run kept for harness $2 in OUT $1, one path a line.
findings() {
  find "$1/$2/default/crashes" "$1/$2/default/hangs" -type f -name 'id:*' 2>/dev/null
}

build() {
  echo "== fuzz: building the harnesses with afl-g++"
  AFL_CC_COMPILER=GCC AFL_QUIET=1 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1" -DCMAKE_CXX_COMPILER=afl-g++ -DORVANTIX_FUZZ_ENGINE=afl \
    -DORVANTIX_TESTS=OFF -DORVANTIX_BENCH=OFF >/dev/null
  AFL_CC_COMPILER=GCC AFL_QUIET=1 cmake --build build/fuzz -j "$jobs" --target fuzz_harnesses
}

run_one() {
  local seconds=$1 out=$2 name=$3
  # The AFL build carries no sanitizer, and afl-fuzz refuses the sanitizer pass's options.
  # afl-fuzz must check the binary: that check finds the driver's persistent loop, which runs
  # thousands of inputs per process instead of one fork each (about 50 times faster).
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS \
    AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 \
    AFL_QUIET=1 \
    afl-fuzz -i "fuzz/corpus/$name" -o "$out/$name" -x "fuzz/dictionaries/$name.dict" -t 3000 -m none \
      -V "$seconds" -- "build/fuzz/fuzz/${name}_fuzz" >"$out/$name.log" 2>&1 || {
    echo "afl-fuzz failed for $name:" >&2
    tail -20 "$out/$name.log" >&2
    return 1
  }
}

# Fails when afl-fuzz itself failed; what the harnesses found fails the replay, after it has
# been replayed under the sanitizers.
run() {
  local seconds=$1 out=$2 at_once=${3:-$jobs}
  mkdir -p "$out"
  echo "== fuzz: ${#harnesses[@]} harnesses, ${seconds} s each, ${at_once} at once"
  local pids=() status=0
  for name in "${harnesses[@]}"; do
    run_one "$seconds" "$out" "$name" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$at_once" ]; then
      wait "${pids[0]}" || status=1
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  [ $status -eq 0 ] || return 1
  for name in "${harnesses[@]}"; do
    local stats="$out/$name/default/fuzzer_stats" execs paths crashes hangs
    execs=$(awk -F: '/^execs_done/ {gsub(/ /,"",$2); print $2}' "$stats" 2>/dev/null || echo "?")
    paths=$(awk -F: '/^corpus_count/ {gsub(/ /,"",$2); print $2}' "$stats" 2>/dev/null || echo "?")
    crashes=$(findings "$out" "$name" | grep -c /crashes/ || true)
    hangs=$(findings "$out" "$name" | grep -c /hangs/ || true)
    echo "fuzz $name: ${execs} runs, ${paths} inputs kept, ${crashes} crashes, ${hangs} hangs"
    if [ "$crashes" -gt 0 ] || [ "$hangs" -gt 0 ]; then
      mkdir -p "fuzz/findings/$name"
      findings "$out" "$name" | xargs -r cp -t "fuzz/findings/$name/"
      echo "  kept in fuzz/findings/$name: add them to fuzz/regressions/$name once mended" >&2
    fi
  done
}

replay() {
  local replay_build=$1 out=$2 found=0
  echo "== fuzz: replaying seeds and kept inputs under the sanitizers"
  cmake --build "$replay_build" -j "$jobs" --target fuzz_harnesses
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  for name in "${harnesses[@]}"; do
    # The hangs are left to the loop below, which tells a busy machine from a hang.
    timeout 600 "$replay_build/fuzz/${name}_fuzz" "fuzz/corpus/$name" "fuzz/regressions/$name" \
      "$out/$name/default/queue" "$out/$name/default/crashes"
    ! findings "$out" "$name" | grep -q /crashes/ || found=1
    # A hang is an input that ran past afl-fuzz's 3 s. The fuzzer runs at the lowest priority
    # beside the tests, so on a busy machine an input that takes a millisecond can wait that
    # long for a core: each is run again alone, and one that still does not end within 60 s
    # (twenty times the limit, under the sanitizers) is a hang of the harness.
    local hang
    while IFS= read -r hang; do
      if timeout 60 "$replay_build/fuzz/${name}_fuzz" "$hang" >/dev/null 2>&1; then
        echo "fuzz $name: $(basename "$hang") ran past the limit while fuzzing but ends at once alone: the machine was busy"
      else
        echo "fuzz $name: $(basename "$hang") hangs or fails alone too" >&2
        found=1
      fi
    done < <(findings "$out" "$name" | grep /hangs/ || true)
  done
  [ $found -eq 0 ] || { echo "fuzzing found crashes or hangs" >&2; return 1; }
}

case "${1:-}" in
  build) build ;;
  run) run "$2" "$3" "${4:-}" ;;
  replay) replay "$2" "$3" ;;
  *)
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    build
    run "${1:-60}" "$out"
    replay "${2:-build/sanitize}" "$out"
    ;;
esac
