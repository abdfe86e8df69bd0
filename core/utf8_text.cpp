// UTF-8 decoding of one sequence, validation, UTF-16 length and the lossy copy.
#include "core/utf8_text.hpp"

namespace orvantix::core {

// The lead byte fixes the length and the range of the second byte.
std::size_t utf8_broken_length(std::string_view text, std::size_t i) {
  // Called only where no valid sequence starts, so `i` must be below text.size(). The lead byte
  // sets the length and the allowed range of the second byte; every later byte must lie in
  // 0x80..0xBF.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // Continuation bytes, 0xC0, 0xC1 and 0xF5..0xFF start no sequence, so the stretch is that one
    // byte.
    return 1;
  }
  // Counts the lead plus each following byte that fits. For E2 82 41, the 82 fits and the 41 does
  // not, so 2 is returned and the 41 is read afresh. For F0 80, the 80 is below 0x90, so 1 is
  // returned.
  std::size_t good = 1;
  while (good < length && i + good < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + good]);
    if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xBF)) break;
    ++good;
  }
  return good;
}

std::optional<Utf8Sequence> utf8_sequence_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::nullopt;
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return Utf8Sequence{byte, 1};
  std::size_t length;
  char32_t code;
  // The lead's high bits give the length; C0 and C1 pass here and then fail the minimum check
  // below.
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
  // Indexed by length: C0 80 decodes to 0, which is below 0x80, so that overlong form is refused.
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
    // One invalid sequence anywhere makes the whole text invalid.
    if (!sequence) return std::nullopt;
    // Code points past the basic plane take a surrogate pair.
    units += sequence->code >= 0x10000 ? 2 : 1;
    i += sequence->length;
  }
  return units;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto sequence = utf8_sequence_at(bytes, i)) {
      out.append(bytes.substr(i, sequence->length));
      i += sequence->length;
    } else {
      out += kReplacement;
      // This is at least 1, so the loop always advances.
      i += utf8_broken_length(bytes, i);
    }
  }
  return out;
}

}  // namespace orvantix::core
