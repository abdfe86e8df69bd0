// Cutting text by characters and by UTF-16 code units.
#include "core/text_cut.hpp"

#include <cstdint>
#include <cstring>

#include "core/utf8_text.hpp"

namespace orvantix::core {
namespace {

// Length in bytes of the valid UTF-8 sequence at `i`, or 1 for a byte that starts none.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  auto sequence = utf8_sequence_at(text, i);
  return sequence ? sequence->length : 1;
}

}  // namespace

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < max_chars && i < text.size(); ++chars) {
    i += sequence_length(text, i);
  }
  return text.substr(0, i);
}

std::optional<std::size_t> utf16_prefix_bytes(std::string_view text, std::size_t units) {
  std::size_t i = 0;
  std::size_t counted = 0;
  while (counted < units) {
    // Stream messages are mostly ASCII, one unit per byte: take it eight bytes at a time.
    while (units - counted >= 8 && text.size() - i >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
      counted += 8;
    }
    if (counted == units) break;
    if (i >= text.size()) return std::nullopt;
    const std::size_t length = sequence_length(text, i);
    counted += length == 4 ? 2 : 1;
    i += length;
  }
  if (counted > units) return std::nullopt;  // the count ends inside a surrogate pair
  return i;
}

}  // namespace orvantix::core
