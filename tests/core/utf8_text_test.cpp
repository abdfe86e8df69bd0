// UTF-8 sequences, validity, UTF-16 length and the lossy copy, including the malformed forms.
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
      {"\xC3\xA9", 1},                     // é
      {"\xE2\x82\xAC", 1},                 // €
      {"\xF0\x9F\x98\x80", 2},             // an emoji takes a surrogate pair
      {"\x80", std::nullopt},              // stray continuation byte
      {"\xC3", std::nullopt},              // truncated
      {"\xC0\xAF", std::nullopt},          // overlong '/'
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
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

TEST(Utf8Text, LossyCopyReplacesEachBrokenStretchOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"cut \xE2\x82", "cut " + r},  // a truncated sequence is one replacement
      {"\xE2\x82"
       "A",
       r + "A"},                            // the byte after a broken start is kept
      {"\xC0\xAF", r + r},                  // overlong forms are not UTF-8
      {"\xED\xA0\x80", r + r + r},          // nor are surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},  // nor values past U+10FFFF
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace orvantix::core
