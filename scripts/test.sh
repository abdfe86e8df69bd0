#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build and once under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded programs under
# ThreadSanitizer, and the benchmarks in a short mode. A bounded fuzzing run of every harness
# goes on beside the window tests, and what it kept replays under the sanitizers.
# FUZZ_SECONDS sets the fuzzing time per harness (default 60; 0 skips the fuzzing run).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh test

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
# configure_and_build PRESET CMAKE ARGS...: the build CMakePresets.json names, in build/PRESET.
configure_and_build() {
  local preset=$1; shift
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}
# run_tests DIR CTEST ARGS...: the tests of DIR in a private bus, keyring and X server
# (scripts/ctest-private.sh); the window tests (label "gui") run one at a time, as key presses
# go to the focused window.
run_tests() {
  local dir=$1; shift
  bash "$root/scripts/ctest-private.sh" --test-dir "$dir" --output-on-failure -j "$jobs" \
    --timeout 300 "$@"
}

pass "normal build"
# The builds are CMakePresets.json's, so a developer's build of one of them is this one. The
# release preset has no debug information: it costs a third of the build time and the
# sanitizer build carries it for the stack traces that matter. It names the suite and the
# benchmarks on: scripts/run.sh and scripts/demo.sh turn them off in the same folder's cache.
configure_and_build release "${cached[@]}"

# The tests of the normal build leave most of the cores idle: the page tests wait on the
# browser, the window tests run one at a time and wait on the page's timers and the screen.
# Jobs take that share at the lowest priority: the fuzzing (its build, then every harness for
# a bounded time) beside both, and the sanitizer builds beside the window tests. They only
# slow the tests: a window test reads the screen for what it shows, and takes what it times
# from the page's own records and the fakes' logs, so a busy machine does not fail it. Each
# job writes a log that is shown once it is waited for.
fuzz_seconds=${FUZZ_SECONDS:-60}
fuzz_out=$root/build/fuzz-found
fuzz_pid=
sanitize_pid=
tsan_pid=
# A job left behind by a failing pass stops with the script.
trap 'for pid in $fuzz_pid $sanitize_pid $tsan_pid; do kill -- "-$pid" 2>/dev/null || true; done' EXIT
# wait_job PID LOG WHAT: shows the job's log; fails the run when the job failed.
wait_job() {
  local status=0
  wait "$1" || status=$?
  cat "$2"
  [ "$status" -eq 0 ] || { echo "$3 failed" >&2; exit 1; }
}
if [ "$fuzz_seconds" -gt 0 ]; then
  pass "fuzzing (${fuzz_seconds} s a harness) beside the normal build's tests"
  rm -rf "$fuzz_out"
  setsid nice -n 19 bash -c 'bash scripts/fuzz.sh build && bash scripts/fuzz.sh run "$@"' fuzz \
    "$fuzz_seconds" "$fuzz_out" $(( (jobs + 1) / 2 )) >"$root/build/fuzz-run.log" 2>&1 &
  fuzz_pid=$!
fi

pass "normal tests"
run_tests build/release -LE gui

pass "window tests, the sanitizer and ThreadSanitizer builds beside them"
sanitizer_options=(
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
)
# The sanitize preset: no benchmarks and no whole-program window tests, which run in the
# normal build only; line tables are all the stack traces need, at a fraction of full debug
# information's cost. The build lists each program's tests by running it, so it runs under
# the sanitizers' options.
env "${sanitizer_options[@]}" setsid nice -n 19 bash -c \
  'cmake --preset sanitize >/dev/null && cmake --build --preset sanitize -j "$1"' sanitize \
  "$jobs" >"$root/build/sanitize-build.log" 2>&1 &
sanitize_pid=$!
# The ThreadSanitizer build takes what all of them leave idle, through the window tests and
# then the sanitizer tests, which wait on loopback peers, time-outs and the keyring much of
# the time: it takes next to nothing from the sanitizer build the next pass waits for, or from
# the fuzzing's bounded time. Its own session is a scheduling group of its own where the
# kernel groups by session (autogroup), and a priority counts only inside its group: the
# group's is set as well, and SCHED_IDLE puts it below the lowest priority where none is.
setsid bash -c 'echo 19 2>/dev/null >/proc/self/autogroup || true
  exec chrt --idle 0 bash scripts/tsan.sh build build/tsan' tsan >"$root/build/tsan-build.log" 2>&1 &
tsan_pid=$!
run_tests build/release -L gui

pass "sanitizer build (what the window tests left of it)"
wait_job "$sanitize_pid" "$root/build/sanitize-build.log" "the sanitizer build"
sanitize_pid=
if [ -n "$fuzz_pid" ]; then
  wait_job "$fuzz_pid" "$root/build/fuzz-run.log" "the fuzzing run"
  fuzz_pid=
fi

export "${sanitizer_options[@]}"

pass "sanitizer tests, the ThreadSanitizer build beside them"
# The page's node tests, the npm cross-check and the layout check run none of our C++: once
# is enough.
run_tests build/sanitize -LE 'node|lint'
if [ "$fuzz_seconds" -gt 0 ]; then
  pass "fuzzing: the replay under the sanitizers"
  bash scripts/fuzz.sh replay build/sanitize "$fuzz_out"
fi

pass "thread sanitizer (what the sanitizer tests left of its build)"
wait_job "$tsan_pid" "$root/build/tsan-build.log" "the ThreadSanitizer build"
tsan_pid=
bash scripts/tsan.sh build/tsan

unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

pass "benchmarks (short mode)"
for bench in build/release/bench/*_bench; do
  [ -x "$bench" ] || continue
  "$bench" --benchmark_min_time=0.01
done

pass "scripts/run.sh on a clean clone"
bash scripts/check-run.sh
pass "done"
