// The switch of dxtrade_debug_tests: every test of that program runs with the debug lines
// on. The switch is read once per process, so it is set before any test starts.
#include "tests/dxtrade/debug_lines.hpp"

namespace {

[[maybe_unused]] const bool kDebugLines =
    orvantix::dxtrade::testing_support::switch_debug_lines(true);

}  // namespace
