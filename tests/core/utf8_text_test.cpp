// UTF-8 sequences, validity and UTF-16 length, including the malformed forms.
#include "core/utf8_text.hpp"

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

TEST(Utf8Text, LengthInUtf16UnitsOrNoneWhenMalformed) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> units;
  };
  const Case cases[] = {
      {"", 0},
      {"AAPL", 4},
      {"\xC3\xA9", 1},              // é
      {"\xE2\x82\xAC", 1},          // €
      {"\xF0\x9F\x98\x80", 2},      // an emoji takes a surrogate pair
      {"\x80", std::nullopt},       // stray continuation byte
      {"\xC3", std::nullopt},       // truncated
      {"\xC0\xAF", std::nullopt},   // overlong '/'
      {"\xED\xA0\x80", std::nullopt},  // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"ok\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(utf16_length(c.text), c.units);
    EXPECT_EQ(is_valid_utf8(c.text), c.units.has_value());
  }
}

TEST(Utf8Text, SequenceAtGivesCodeAndLength) {
  std::string_view text = "a\xE2\x82\xAC";
  auto first = utf8_sequence_at(text, 0);
  auto second = utf8_sequence_at(text, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->code, U'a');
  EXPECT_EQ(first->length, 1u);
  EXPECT_EQ(second->code, U'\u20AC');
  EXPECT_EQ(second->length, 3u);
  EXPECT_FALSE(utf8_sequence_at(text, 2));  // inside a sequence
  EXPECT_FALSE(utf8_sequence_at(text, 4));  // past the end
}

}  // namespace
}  // namespace orvantix::core
