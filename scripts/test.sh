#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build and once under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded programs under
# ThreadSanitizer, a bounded fuzzing run of every harness, and the benchmarks in a short mode.
# FUZZ_SECONDS sets the fuzzing time per harness (default 60; 0 skips the fuzzing run).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
# A compiler cache inside the build folder, filled by the normal build only (so no other
# build pushes its entries out). Its point is the last pass: the clean clone's build of the
# program compiles the same sources with the same flags and is served from it. -Werror is
# left out of the key, since that build sets none; nothing that warned is ever stored, as
# the normal build with -Werror comes first and the run stops there.
export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true CCACHE_IGNOREOPTIONS=-Werror
cached=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Each pass says how long it took, so a slow one shows in CI's log.
pass_started=$SECONDS
pass() {
  echo "== $1 ($((SECONDS - pass_started)) s so far)"
}
# configure_and_build DIR CMAKE ARGS...
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
# run_tests DIR CTEST ARGS...
run_tests() {
  local dir=$1; shift
  # Each run gets a scratch HOME and TMPDIR, its own session bus and an unlocked keyring,
  # so no test ever touches the user's real keyring or settings, and a private X server for
  # the window tests (label "gui"; one at a time, beside the other tests).
  local scratch
  scratch=$(mktemp -d)
  mkdir -p "$scratch/home" "$scratch/tmp"
  HOME="$scratch/home" TMPDIR="$scratch/tmp" XDG_CONFIG_HOME="" XDG_DATA_HOME="" \
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- sh -c \
      'printf %s test-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"' \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
  rm -rf "$scratch"
}

# The builds of the later passes. The sanitizer build leaves out the benchmarks and the
# whole-program window tests, which run in the normal build only; line tables are all its
# stack traces need, at a fraction of full debug information's cost.
sanitize_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DORVANTIX_SANITIZE=ON
  -DORVANTIX_BENCH=OFF -DORVANTIX_E2E_TESTS=OFF -DORVANTIX_WERROR=ON)
fuzz_seconds=${FUZZ_SECONDS:-60}
later_builds() {
  # Half the cores: the tests beside them keep the rest, whatever the priorities.
  jobs=$(( (jobs + 1) / 2 ))
  configure_and_build build/sanitize "${sanitize_flags[@]}"
  ORVANTIX_BUILD_ONLY=1 ORVANTIX_JOBS=$jobs bash scripts/tsan.sh build/tsan
  if [ "$fuzz_seconds" -gt 0 ]; then
    ORVANTIX_BUILD_ONLY=1 ORVANTIX_JOBS=$jobs bash scripts/fuzz.sh "$fuzz_seconds" build/sanitize
  fi
}

pass "normal build"
# No debug information in the normal build: it costs a third of the build time and the
# sanitizer build carries it for the stack traces that matter.
configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DORVANTIX_WERROR=ON "${cached[@]}"

# While the normal build's tests run, the later passes' builds compile at the lowest priority
# on the cores the tests leave idle: the window tests mostly wait on the screen and the
# network tests on their peers. The tests keep the cores whenever they want them.
background_log=build/later-builds.log
set -m
(renice -n 19 $BASHPID >/dev/null; later_builds) >"$background_log" 2>&1 &
background=$!
set +m
trap 'kill -- -$background 2>/dev/null || true' EXIT
wait_for_later_builds() {
  [ -n "$background" ] || return 0
  local status=0
  wait "$background" || status=$?
  background=""
  if [ $status -ne 0 ]; then
    echo "the later passes' builds failed; the end of $background_log:" >&2
    tail -n 60 "$background_log" >&2
    exit 1
  fi
  echo "later passes' builds: done (log in $background_log)"
}

pass "normal tests"
run_tests build/release

pass "sanitizer tests"
wait_for_later_builds
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
# The page's node tests and the npm cross-check run none of our C++: once is enough.
configure_and_build build/sanitize "${sanitize_flags[@]}"
run_tests build/sanitize -LE node

pass "thread sanitizer"
bash scripts/tsan.sh build/tsan

if [ "$fuzz_seconds" -gt 0 ]; then
  pass "fuzzing (${fuzz_seconds} s a harness)"
  # The replay of what it found runs in the sanitizer build, with its options still set.
  bash scripts/fuzz.sh "$fuzz_seconds" build/sanitize
fi
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

pass "benchmarks (short mode)"
for bench in build/release/bench/*_bench; do
  [ -x "$bench" ] || continue
  "$bench" --benchmark_min_time=0.01
done

pass "scripts/run.sh on a clean clone"
bash scripts/check-run.sh
pass "done"
