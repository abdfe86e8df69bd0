// Shortest round-trip decimal digits of a double, shared by every writer that lays them out.
#pragma once

#include <optional>
#include <string>

namespace orvantix::core {

// value = (negative ? -1 : 1) * 0.<digits> * 10^point, with the fewest digits that read back
// as the same double. `digits` has no leading or trailing zeros; zero is digits "0", point 1.
struct FloatDigits {
  bool negative = false;
  std::string digits;
  int point = 0;

  bool operator==(const FloatDigits&) const = default;
};

// None for NaN and the infinities.
std::optional<FloatDigits> shortest_digits(double value);

// Whether a positive exponent carries its sign; a negative one always does (1.5e-6).
enum class ExponentSign {
  Always,        // 1e+16: the page's and the journal's form
  WhenNegative,  // 1e16: the compact text of a JSON value as read from the server
};

// Exponent notation: the first digit, then a point and the further digits only when there are
// any, "e" and the exponent without leading zeros: 1e16, -1.5e-7 (1e+16 with Always).
std::string exponent_decimal(const FloatDigits& digits,
                             ExponentSign sign = ExponentSign::WhenNegative);

// Plain notation with at least one digit after the point: 100.0, 0.05, -0.0, 1e20 as
// 100000000000000000000.0. The caller handles NaN and the infinities.
std::string plain_decimal(const FloatDigits& digits);

}  // namespace orvantix::core
