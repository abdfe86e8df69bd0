// Reading one command's keyed arguments out of the page's JSON argument object.
#include "app/command_args.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/json_fields.hpp"
#include "core/json_text.hpp"

namespace orvantix::app {

// The reader holds only a reference to args, so the argument object must outlive it and every
// pointer that required or object returns.
CommandArgs::CommandArgs(std::string_view command, const core::JsonValue& args)
    : command_(command), args_(args) {}

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// A non-object args, an absent key and a JSON null all give null here, so every reader below
// treats a null value as missing.
const core::JsonValue* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

ArgResult<const core::JsonValue*> CommandArgs::required(std::string_view key) const {
  if (const auto* value = find(key)) return value;
  return std::unexpected(
      invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

ArgResult<std::string> CommandArgs::text(std::string_view key) const {
  auto value = required(key);
  // The missing-key text passes through unchanged, so each typed reader reports absence the same
  // way.
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string())
    return std::unexpected(invalid(key, core::invalid_type(**value, "a string")));
  return (*value)->get<std::string>();
}

ArgResult<double> CommandArgs::number(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number())
    return std::unexpected(invalid(key, core::invalid_type(**value, "f64")));
  // Integer JSON values also pass is_number and are converted to double here.
  return (*value)->get<double>();
}

ArgResult<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
  // An absent or null key reads as none without error, but a present non-number still fails
  // through number's type check.
  if (!find(key)) return std::optional<double>();
  auto value = number(key);
  if (!value) return std::unexpected(value.error());
  return std::optional<double>(*value);
}

ArgResult<std::int64_t> CommandArgs::integer(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const core::JsonValue& json = **value;
  // nlohmann keeps 2^63 and above as unsigned and 100.0 or 1e2 as floats.
  if (json.is_number_unsigned()) {
    // Unsigned values up to 2^63−1 fit and are converted. 9223372036854775808 is refused as an
    // invalid value, not as a wrong type.
    if (json.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid(key, core::invalid_value(json, "i64")));
    }
    return static_cast<std::int64_t>(json.get<std::uint64_t>());
  }
  // Signed integers, negatives included, are taken as they are. Floats fall through to the type
  // error.
  if (json.is_number_integer()) return json.get<std::int64_t>();
  return std::unexpected(invalid(key, core::invalid_type(json, "i64")));
}

ArgResult<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  const core::JsonValue& json = **value;
  if (!json.is_array())
    return std::unexpected(invalid(key, core::invalid_type(json, "a sequence")));
  std::vector<std::string> list;
  list.reserve(json.size());
  // The first non-string element ends the read with its error, and the strings already copied are
  // dropped.
  for (const auto& element : json) {
    if (!element.is_string()) {
      return std::unexpected(invalid(key, core::invalid_type(element, "a string")));
    }
    list.push_back(element.get<std::string>());
  }
  return list;
}

ArgResult<const core::JsonValue*> CommandArgs::object(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_object())
    return std::unexpected(invalid(key, core::invalid_type(**value, "a map")));
  // The depth check runs only once the value is known to be an object. The pointer returned refers
  // into args_.
  if (core::nested_deeper_than(**value)) {
    return std::unexpected(
        invalid(key, fmt::format("nesting deeper than {} levels", core::kMaxJsonDepth)));
  }
  return *value;
}

}  // namespace orvantix::app
