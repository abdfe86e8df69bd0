// Cutting text by characters and by UTF-16 code units without splitting a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvantix::core {

// The first `max_chars` characters of `text` (all of it when shorter). A character is one
// UTF-8 sequence; a byte that starts no valid sequence counts as one character of its own, so
// the cut never lands inside a valid sequence.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// The number of bytes of `text` that hold its first `units` UTF-16 code units (a character
// beyond U+FFFF takes two units, a byte that starts no valid sequence one). None when the text
// holds fewer units, or when the count ends between the two units of one character.
std::optional<std::size_t> utf16_prefix_bytes(std::string_view text, std::size_t units);

}  // namespace orvantix::core
