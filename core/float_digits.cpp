// Shortest round-trip digits from std::to_chars, and their plain-notation layout.
#include "core/float_digits.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace orvantix::core {

std::optional<FloatDigits> shortest_digits(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  FloatDigits result;
  result.negative = std::signbit(value);
  // Zero is handled separately. `signbit` keeps -0.0 negative.
  if (value == 0) {
    result.digits = "0";
    result.point = 1;
    return result;
  }
  // Scientific form always: "d.ddde[+-]xx", shortest digits that round-trip.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific);
  // The only possible error here is a buffer that is too small.
  if (error != std::errc{}) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  // The '+' is skipped because std::from_chars rejects a leading plus sign but parses a minus
  // sign.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  result.digits = std::move(digits);
  result.point = exponent + 1;
  return result;
}

std::string plain_decimal(const FloatDigits& value) {
  std::string out = value.negative ? "-" : "";
  const std::string& d = value.digits;
  const int n = static_cast<int>(d.size());
  // There are three layouts. Digits "15" with point -1 give "0.015". Point 3 gives "150.0", padded
  // with zeros and always ending ".0". Digits "12345" with point 4 are split to give "1234.5".
  if (value.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-value.point), '0');
    out += d;
  } else if (value.point >= n) {
    out += d;
    out.append(static_cast<std::size_t>(value.point - n), '0');
    out += ".0";
  } else {
    out.append(d, 0, static_cast<std::size_t>(value.point));
    out += '.';
    out.append(d, static_cast<std::size_t>(value.point));
  }
  return out;
}

std::string exponent_decimal(const FloatDigits& value, ExponentSign sign) {
  std::string out = value.negative ? "-" : "";
  out += value.digits.front();
  if (value.digits.size() > 1) {
    out += '.';
    out.append(value.digits, 1);
  }
  out += 'e';
  const int exponent = value.point - 1;
  // With `Always`, a non-negative exponent gets a '+'. Digits "15" with point 1 give "1.5e+0", and
  // give "1.5e0" otherwise.
  if (exponent >= 0 && sign == ExponentSign::Always) out += '+';
  out += std::to_string(exponent);
  return out;
}

}  // namespace orvantix::core
