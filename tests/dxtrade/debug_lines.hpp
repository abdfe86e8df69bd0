// Test helpers: switching the debug lines on for a test program and collecting what it writes.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvantix::dxtrade::testing_support {

// Call from a namespace-scope initialiser, before anything asks for the switch: it is read once.
inline bool switch_debug_lines(bool on) {
  if (on) {
    ::setenv("ORVANTIX_DEBUG", "1", 1);
  } else {
    ::unsetenv("ORVANTIX_DEBUG");
  }
  return on;
}

// The standard-error lines written while `body` runs.
template <class Body>
std::vector<std::string> debug_lines_of(Body&& body) {
  ::testing::internal::CaptureStderr();
  body();
  std::istringstream text(::testing::internal::GetCapturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace orvantix::dxtrade::testing_support
