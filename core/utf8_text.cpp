// UTF-8 decoding of one sequence, validation and UTF-16 length.
#include "core/utf8_text.hpp"

namespace orvantix::core {

std::optional<Utf8Sequence> utf8_sequence_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::nullopt;
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return Utf8Sequence{byte, 1};
  std::size_t length;
  char32_t code;
  if ((byte & 0xE0) == 0xC0) {
    length = 2;
    code = byte & 0x1F;
  } else if ((byte & 0xF0) == 0xE0) {
    length = 3;
    code = byte & 0x0F;
  } else if ((byte & 0xF8) == 0xF0) {
    length = 4;
    code = byte & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Sequence{code, length};
}

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto sequence = utf8_sequence_at(text, i);
    if (!sequence) return std::nullopt;
    // Code points past the basic plane take a surrogate pair.
    units += sequence->code >= 0x10000 ? 2 : 1;
    i += sequence->length;
  }
  return units;
}

}  // namespace orvantix::core
