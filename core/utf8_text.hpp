// Checks on UTF-8 text: whether it is valid, and how long it is once encoded as UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvantix::core {

// The number of UTF-16 code units `text` encodes to, or none when it is not valid UTF-8
// (stray continuation bytes, truncated sequences, overlong forms, surrogates, values past
// U+10FFFF).
std::optional<std::size_t> utf16_length(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return utf16_length(text).has_value(); }

}  // namespace orvantix::core
