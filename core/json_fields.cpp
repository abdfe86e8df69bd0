// Failure texts and field kinds of the JSON record readers.
#include "core/json_fields.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/float_digits.hpp"
#include "core/json_write.hpp"

namespace orvantix::core {
namespace {

using Type = JsonValue::value_t;

// NaN and the infinities are caught first because shortest_digits gives none for them, so the
// dereference only sees finite values. plain_decimal keeps one digit after the point, so 3 prints
// as "3.0" and 1e20 prints with all its digits.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return plain_decimal(*shortest_digits(value));
}

}  // namespace

// Signed and unsigned integers both print as "integer", so the text never shows which one the
// parser produced. Strings go through debug_text. Every value_t case returns inside the switch, so
// the final "null" is reached only for a type value outside the enumeration.
std::string describe_json_value(const JsonValue& value) {
  switch (value.type()) {
    case Type::null:
    case Type::discarded: return "null";
    case Type::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Type::string:
      return "string " + debug_text(std::string_view(value.get_ref<const std::string&>()));
    case Type::array: return "sequence";
    case Type::object: return "map";
    case Type::binary: return "byte array";
  }
  return "null";
}

// Used when the JSON kind itself is wrong, such as a string where a number belongs. invalid_value
// is for the right kind with an unacceptable value, as the integer readers below do.
std::string invalid_type(const JsonValue& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value(const JsonValue& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// Floats are written with append_json_float and WhenNegative, so 1e16 gives "1e16", not the plain
// "10000000000000000.0" that describe_json_value would print. The default branch covers booleans,
// arrays, objects and binary, which all become compact JSON text.
std::optional<std::string> string_or_number(const JsonValue& value) {
  switch (value.type()) {
    case Type::null:
    case Type::discarded: return std::nullopt;
    case Type::string: return value.get_ref<const std::string&>();
    case Type::number_integer: return std::to_string(value.get<std::int64_t>());
    case Type::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Type::number_float: {
      std::string out;
      append_json_float(out, value.get<double>(), ExponentSign::WhenNegative);
      return out;
    }
    default: return compact_json(value);
  }
}

// get<double> converts integers by rounding to the nearest double. For example, 9007199254740993
// reads as 9007199254740992.
std::optional<double> number_or_none(const JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

namespace kind {

ReadResult<std::string> Text::read(const JsonValue& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

ReadResult<double> F64::read(const JsonValue& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

// Only positive integers arrive as number_unsigned. One above the int64 maximum, such as
// 9223372036854775808, is an invalid value. Any float, even 5.0, falls through to invalid type.
ReadResult<std::int64_t> I64::read(const JsonValue& value) {
  if (value.type() == Type::number_integer) return value.get<std::int64_t>();
  if (value.type() == Type::number_unsigned) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(value, "i64"));
    }
    return static_cast<std::int64_t>(number);
  }
  return std::unexpected(invalid_type(value, "i64"));
}

// The signed branch checks both bounds, so -2147483649 is an invalid value. The unsigned branch
// checks only kMax, because an unsigned value cannot be below kMin.
ReadResult<std::int32_t> I32::read(const JsonValue& value) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value.type() == Type::number_integer) {
    const auto number = value.get<std::int64_t>();
    if (number < kMin || number > kMax) return std::unexpected(invalid_value(value, "i32"));
    return static_cast<std::int32_t>(number);
  }
  if (value.type() == Type::number_unsigned) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(kMax))
      return std::unexpected(invalid_value(value, "i32"));
    return static_cast<std::int32_t>(number);
  }
  return std::unexpected(invalid_type(value, "i32"));
}

ReadResult<bool> Bool::read(const JsonValue& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// The first non-string member fails the whole read and returns no partial map. Each accepted pair
// is inserted with a hint at the map's end.
ReadResult<TextMap> Map::read(const JsonValue& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  TextMap map;
  for (const auto& [key, element] : value.get_ref<const JsonValue::object_t&>()) {
    if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
    map.emplace_hint(map.end(), key, element.get_ref<const std::string&>());
  }
  return map;
}

}  // namespace kind

namespace fields_detail {

// Picks the singular only when the count is exactly one: 1 gives "struct X with 1 element", while
// 0 and 3 give "with 0 elements" and "with 3 elements".
std::string with_elements(std::string_view name, std::size_t count) {
  return fmt::format("{} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace fields_detail

}  // namespace orvantix::core
