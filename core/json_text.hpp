// Parsing JSON text from outside: repeated keys, the places of failures, the nesting limit.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/records.hpp"  // JsonValue

namespace orvantix::core {

// The deepest nesting of arrays and objects any JSON text from outside may have. Writing,
// copying, comparing and printing JSON values recurse once per level, so a hostile text of
// nested brackets must be refused before it reaches them.
inline constexpr std::size_t kMaxJsonDepth = 128;

// True when arrays and objects in `value` nest more than `limit` levels deep (`[]` and `{}`
// are one level, a scalar none): the same count parse_json_text refuses at. For values that
// did not come through it. Walks without recursion, so a value of any depth may be asked,
// and stops at the first level past the limit.
bool nested_deeper_than(const JsonValue& value, std::size_t limit = kMaxJsonDepth);

// nlohmann's reader takes a NUL byte for the end of its input, so a text that goes on past one
// would read as the value before it. JSON allows no NUL byte outside a string (inside one it
// fails as an unescaped control character), so every reader of text from outside refuses a
// text that holds one, with this message.
inline constexpr std::string_view kNulInJsonText =
    "syntax error while parsing value - unexpected NUL byte; expected end of input";

// How parse_json_text treats a key met twice in one object.
enum class RepeatedKey {
  Fail,           // in any object
  FailOutermost,  // in the outermost object only; nested objects keep the last value
  KeepLast,       // never fails; the last value stands
};

// Parses one JSON value (white space around it allowed, nothing else). Failures: the parser's
// syntax errors, kNulInJsonText, "duplicate field `{}`" and "nesting deeper than 128 levels"
// (kMaxJsonDepth), each ending in " at line {} column {}". Never throws.
std::expected<JsonValue, std::string> parse_json_text(std::string_view text,
                                                      RepeatedKey repeated = RepeatedKey::Fail);

}  // namespace orvantix::core
