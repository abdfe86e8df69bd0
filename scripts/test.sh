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
  # the window tests (label "gui"; they run one at a time).
  local scratch
  scratch=$(mktemp -d)
  mkdir -p "$scratch/home" "$scratch/tmp"
  HOME="$scratch/home" TMPDIR="$scratch/tmp" XDG_CONFIG_HOME="" XDG_DATA_HOME="" \
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- sh -c \
      'printf %s test-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"' \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
  rm -rf "$scratch"
}

pass "normal build"
# No debug information in the normal build: it costs a third of the build time and the
# sanitizer build carries it for the stack traces that matter.
configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DORVANTIX_WERROR=ON "${cached[@]}"
pass "normal tests"
run_tests build/release

pass "sanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
# No benchmarks and no whole-program window tests, which run in the normal build only; line
# tables are all the stack traces need, at a fraction of full debug information's cost.
configure_and_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DORVANTIX_SANITIZE=ON \
  -DORVANTIX_BENCH=OFF -DORVANTIX_E2E_TESTS=OFF -DORVANTIX_WERROR=ON
pass "sanitizer tests"
# The page's node tests and the npm cross-check run none of our C++: once is enough.
run_tests build/sanitize -LE node

pass "thread sanitizer"
bash scripts/tsan.sh build/tsan

fuzz_seconds=${FUZZ_SECONDS:-60}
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
