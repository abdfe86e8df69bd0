// Checks on UTF-8 text: one sequence at a time, whether it is valid, its UTF-16 length, a lossy
// copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvantix::core {

// One decoded UTF-8 sequence: its code point and how many bytes it takes.
struct Utf8Sequence {
  char32_t code = 0;
  std::size_t length = 0;
};

// The valid sequence that starts at byte `i` of `text`, or none when the bytes there start
// no valid one (stray continuation bytes, truncated sequences, overlong forms, surrogates,
// values past U+10FFFF).
std::optional<Utf8Sequence> utf8_sequence_at(std::string_view text, std::size_t i);

// The number of UTF-16 code units `text` encodes to, or none when it is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return utf16_length(text).has_value(); }

// Where no valid sequence starts at byte `i`: how many bytes the broken stretch there takes,
// the longest start of a well-formed sequence (at least one byte), so that a truncated
// sequence is one stretch and the byte that cut it short is read afresh.
std::size_t utf8_broken_length(std::string_view text, std::size_t i);

// `bytes` as valid UTF-8: each broken stretch becomes one U+FFFD. A stretch is the longest
// start of a well-formed sequence found there (at least one byte), so a truncated sequence is
// one replacement and the byte that cut it short is read afresh.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvantix::core
