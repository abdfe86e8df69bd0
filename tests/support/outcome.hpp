// "ok" for a value, else the error text: one string per row of a table of read cases.
#pragma once

#include <expected>
#include <string>

namespace orvantix::core::testing_support {

template <class T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

}  // namespace orvantix::core::testing_support
