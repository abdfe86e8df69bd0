// Upper-casing symbols the way every command that looks one up does it.
#include "app/upper_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvantix::app {

std::string upper_case(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace orvantix::app
