// The command runtime's catch for jobs nobody waits for: what a failing body threw is printed.
#include "app/runtime.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace orvantix::app {
namespace {

TEST(RunJobBody, PrintsWhatTheBodyThrewAndNothingWhenItReturns) {
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string printed;
  };
  const Case cases[] = {
      {"Returns", [] {}, ""},
      {"StandardException", [] { throw std::runtime_error("pump broke"); },
       "[task] the pump failed: pump broke\n"},
      {"AnythingElse", [] { throw 42; }, "[task] the pump failed: unknown failure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    run_job_body("the pump", c.body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
  }
}

}  // namespace
}  // namespace orvantix::app
