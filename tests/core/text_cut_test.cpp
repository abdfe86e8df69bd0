// Cutting text by characters and by UTF-16 code units.
#include "core/text_cut.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

TEST(CutChars, NeverSplitsASequence) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"", 3, ""},
      {"abc", 0, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // é é é
      {"a\xE2\x82\xAC"
       "b",
       2, "a\xE2\x82\xAC"},  // a € b
      {"\xF0\x9D\x84\x9E"
       "x",
       1, "\xF0\x9D\x84\x9E"},  // 𝄞 x
      {"\xFF\xFE"
       "ab",
       3,
       "\xFF\xFE"
       "a"},  // stray bytes count one each
      {"\xE2\x82"
       "ab",
       2, "\xE2\x82"},  // truncated sequence: two bytes
      {"\xC0\xAF"
       "x",
       1, "\xC0"},  // overlong form is no character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut_chars(c.text, c.max_chars), c.expected);
  }
}

TEST(Utf16PrefixBytes, CountsSupplementaryCharactersAsTwoUnits) {
  struct Case {
    std::string text;
    std::size_t units;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"abc", 0, 0},
      {"abc", 2, 2},
      {"abc", 3, 3},
      {"abc", 4, std::nullopt},
      {"\xC3\xA9x", 1, 2},          // é: one unit, two bytes
      {"\xE2\x82\xACx", 2, 4},      // €x
      {"\xF0\x9D\x84\x9Ex", 2, 4},  // 𝄞: two units
      {"\xF0\x9D\x84\x9Ex", 3, 5},
      {"\xF0\x9D\x84\x9Ex", 1, std::nullopt},  // ends between the halves of 𝄞
      {"\xFF"
       "a",
       1, 1},
      {"", 1, std::nullopt},
      // Long ASCII runs around multi-byte characters.
      {"0123456789abcdef"
       "\xC3\xA9"
       "0123456789",
       17, 18},
      {"0123456789abcdef"
       "\xC3\xA9"
       "0123456789",
       27, 28},
      {"0123456789abcdef"
       "\xC3\xA9"
       "0123456789",
       28, std::nullopt},
      {"0123456789abcdef", 9, 9},
      {"01234567\xF0\x9D\x84\x9E"
       "01234567",
       9, std::nullopt},
      {"01234567\xF0\x9D\x84\x9E"
       "01234567",
       10, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " / " << c.units);
    EXPECT_EQ(utf16_prefix_bytes(c.text, c.units), c.expected);
  }
}

}  // namespace
}  // namespace orvantix::core
