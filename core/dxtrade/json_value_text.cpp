// Display texts of JSON values and of UTC times.
#include "core/dxtrade/json_value_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/float_digits.hpp"

namespace orvantix::dxtrade {
namespace {

// Shortest round-trip form: plain notation for magnitudes in [1e-5, 1e16), otherwise
// "1e16", "1.5e-7" (no plus sign, no leading zeros in the exponent).
void append_float(std::string& out, double value) {
  // `point` places the decimal point before the digit string, so the value is 0.digits × 10^point.
  auto digits = core::shortest_digits(value);
  if (!digits) {
    out += "null";  // JSON has no NaN or infinity; a parsed value never holds one
    return;
  }
  // The range test on `point` picks plain notation. 1e-5 has digits "1" and point -4, so it prints
  // "0.00001". 1e-6 has point -5 and 1e16 has point 17, so both take the exponent form.
  if (digits->point > -5 && digits->point <= 16) {
    out += core::plain_decimal(*digits);
    return;
  }
  if (digits->negative) out += '-';
  out += digits->digits[0];
  if (digits->digits.size() > 1) {
    out += '.';
    out.append(digits->digits, 1);
  }
  out += 'e';
  // The exponent is `point - 1`, and std::to_string adds neither a plus sign nor leading zeros.
  // For 1.5e-7, digits "15" and point -6 give "1.5e-7".
  out += std::to_string(digits->point - 1);
}

// Writes JSON with no whitespace, recursing into arrays and objects. Floats go through
// `append_float` so they get the notation above instead of the library's.
void append_compact(std::string& out, const core::JsonValue& value) {
  using Type = core::JsonValue::value_t;
  switch (value.type()) {
    case Type::number_float:
      append_float(out, value.get<double>());
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_compact(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        // Keys are quoted and escaped by the library. The replace handler substitutes U+FFFD for
        // invalid UTF-8 instead of throwing.
        out += core::JsonValue(key).dump(-1, ' ', false, core::JsonValue::error_handler_t::replace);
        out += ':';
        append_compact(out, element);
      }
      out += '}';
      return;
    }
    default:
      // Null, flags, integers, strings and binary use the library's compact dump, where indent -1
      // means no newlines.
      out += value.dump(-1, ' ', false, core::JsonValue::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string json_value_text(const core::JsonValue& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get_ref<const std::string&>();
  std::string out;
  append_compact(out, value);
  return out;
}

std::string compact_json_text(const core::JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// Truncates to whole seconds, rounding toward the past for times before the epoch, then splits the
// value into a civil date and a time of day. The epoch gives "1970-01-01T00:00:00Z".
std::string format_utc_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace orvantix::dxtrade
