// Reading one command's keyed arguments out of the page's JSON argument object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"

namespace orvantix::app {

// Every read yields the value or the invalid-argument text that the page receives, naming
// the command, the key and the reason:
//   invalid args `tif` for command `place_order`: command place_order missing required key tif
// A key the command does not know is never looked at. An optional key that is absent or null
// reads as none.
template <class T>
using ArgResult = std::expected<T, std::string>;

class CommandArgs {
 public:
  // `args` is the page's argument object; anything else reads as an object without keys.
  CommandArgs(std::string_view command, const core::JsonValue& args);

  // A JSON string.
  ArgResult<std::string> text(std::string_view key) const;
  // Any JSON number, as a 64-bit float.
  ArgResult<double> number(std::string_view key) const;
  ArgResult<std::optional<double>> optional_number(std::string_view key) const;
  // A JSON integer in the signed 64-bit range; 100.0, 1e2 and 2^63 are refused.
  ArgResult<std::int64_t> integer(std::string_view key) const;
  // A JSON array of strings.
  ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
  // A JSON object, handed over in place for the command to read (it lives as long as the
  // argument object). One nested deeper than core::kMaxJsonDepth is refused, as the page's
  // reader refuses it: what reads records, copies or prints it would recurse once per level.
  ArgResult<const core::JsonValue*> object(std::string_view key) const;

  // The invalid-argument text for `key` with a reason of the caller's (a record's field
  // that failed inside an object argument).
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // The present, non-null value of `key`, or the missing-key text.
  ArgResult<const core::JsonValue*> required(std::string_view key) const;
  const core::JsonValue* find(std::string_view key) const;

  std::string command_;
  const core::JsonValue& args_;
};

}  // namespace orvantix::app
