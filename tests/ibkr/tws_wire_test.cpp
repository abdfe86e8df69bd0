// Tests of the TWS wire format: frames, handshake bytes, field readers and writers, \u escapes.
#include "ibkr/tws/wire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

namespace orvantix::ibkr::tws {
namespace {

using namespace std::string_literals;

// A frame is a four-byte big-endian length and then each field followed by a NUL: 3 + 2 + 2 + 1 =
// 8 bytes here, the empty field being its NUL alone.
TEST(TwsFrames, FrameIsLengthPrefixedNulTerminatedFields) {
  EXPECT_EQ(encode_frame({"71", "2", "1", ""}),
            "\x00\x00\x00\x08"
            "71\0"
            "2\0"
            "1\0"
            "\0"s);
}

TEST(TwsFrames, HandshakeCarriesTheVersionRangeWithoutNul) {
  // "API" and a NUL, then a length-prefixed version text with no trailing NUL: "v157..178" is 9
  // bytes, and when both ends match only "v178", 4 bytes, is sent.
  EXPECT_EQ(encode_handshake(157, 178), "API\0\x00\x00\x00\x09v157..178"s);
  EXPECT_EQ(encode_handshake(178, 178), "API\0\x00\x00\x00\x04v178"s);
}

TEST(TwsFrames, ReaderReassemblesSplitAndCoalescedFrames) {
  // Two frames back to back, so the reader has to find where the first ends from its length prefix
  // alone.
  std::string bytes = encode_frame({"15", "1", "DU1"}) + encode_frame({"9", "1", "7"});
  // Fed one byte at a time, then all at once: the same two frames either way.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader;
    std::vector<Fields> frames;
    // substr clamps the last slice when the size is not a multiple of the chunk; a chunk of 3
    // splits the length prefixes themselves across feeds.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      reader.feed(std::string_view(bytes).substr(at, chunk));
      // After each feed every complete frame is drained, since one feed may finish several.
      while (true) {
        auto next = reader.next();
        // next() has three layers: the outer fails only on a fatal error such as an oversized
        // length, the middle is empty while no whole frame has arrived, and the inner holds a
        // frame's fields or an error for that frame alone.
        ASSERT_TRUE(next.has_value());
        if (!*next) break;
        ASSERT_TRUE(next->value().has_value());
        frames.push_back(***next);
      }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Fields{"15", "1", "DU1"}));
    EXPECT_EQ(frames[1], (Fields{"9", "1", "7"}));
  }
}

// A length of 16777215 is accepted and simply awaits more bytes, while 16777216 fails the outer
// layer at once, before any payload is read.
TEST(TwsFrames, LengthBeyondTheLimitIsAnError) {
  FrameReader ok;
  ok.feed("\x00\xFF\xFF\xFF"s);
  EXPECT_TRUE(ok.next().has_value());  // at the limit: just incomplete
  FrameReader bad;
  bad.feed("\x01\x00\x00\x00"s);
  EXPECT_FALSE(bad.next().has_value());
}

// Each NUL ends a field, so "a", "" and "b" come out and the empty piece after the last NUL is not
// a field; empty input yields no fields.
TEST(TwsFrames, SplitDropsOnlyThePieceAfterTheLastNul) {
  EXPECT_EQ(split_fields("a\0\0b\0"s), (Fields{"a", "", "b"}));
  EXPECT_EQ(split_fields(""), Fields{});
}

// A frame of more fields than any message has is used up unread, and the next one is read.
TEST(TwsFrames, AFrameOfTooManyFieldsIsSkipped) {
  // Payloads are NULs alone, so each NUL ends one empty field and a final piece without a NUL
  // counts as one more.
  struct Case {
    std::string payload;
    bool readable;
  };
  const Case cases[] = {
      {std::string(kMaxFields, '\0'), true},
      {std::string(kMaxFields - 1, '\0') + "x", true},  // the last field needs no NUL
      {std::string(kMaxFields + 1, '\0'), false},
      {std::string(kMaxPayload, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.size());
    std::string bytes;
    // The length is written by hand, big-endian, since encode_frame would add a NUL after every
    // field; each cast keeps the low byte of the shifted size.
    bytes += static_cast<char>(c.payload.size() >> 24);
    bytes += static_cast<char>(c.payload.size() >> 16);
    bytes += static_cast<char>(c.payload.size() >> 8);
    bytes += static_cast<char>(c.payload.size());
    FrameReader reader;
    // A normal frame follows so the test can show the reader is still in step after a frame it
    // skips.
    reader.feed(bytes + c.payload + encode_frame({"9", "1", "7"}));
    auto first = reader.next();
    // Too many fields is an error for that frame only: the outer and middle layers succeed.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->has_value(), c.readable);
    if (!c.readable) {
      EXPECT_NE((*first)->error().find("more than 4096"), std::string::npos) << (*first)->error();
    }
    // The second frame reads whole, so the skipped frame's bytes were consumed up to its declared
    // length.
    auto second = reader.next();
    ASSERT_TRUE(second && *second && **second);
    EXPECT_EQ(***second, (Fields{"9", "1", "7"}));
  }
}

// An empty field reads as zero or false without failing the reader.
TEST(TwsFieldReader, EmptyOrdinaryNumbersAreZero) {
  Fields fields{"", "", "", ""};
  FieldReader r(fields);
  EXPECT_EQ(r.integer(), 0);
  EXPECT_EQ(r.long_integer(), 0);
  EXPECT_EQ(r.real(), 0.0);
  EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.ok());
}

TEST(TwsFieldReader, UnsetIntegersAreAbsent) {
  // integer_max treats the largest int, 2147483647, as unset, as it does an empty field; the value
  // one below it, 2147483646, stays a number.
  const std::pair<std::string, std::optional<int>> cases[] = {{"", std::nullopt},
                                                              {"2147483647", std::nullopt},
                                                              {"0", 0},
                                                              {"-1", -1},
                                                              {"2147483646", 2147483646}};
  for (const auto& [field, expected] : cases) {
    SCOPED_TRACE(field);
    Fields fields{field};
    FieldReader r(fields);
    EXPECT_EQ(r.integer_max(), expected);
    EXPECT_TRUE(r.ok());
  }
}

TEST(TwsFieldReader, UnsetDoublesAreAbsent) {
  // real_max treats the largest double's text as unset, while "Infinity" parses as a real
  // infinity.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"", std::nullopt}, {"1.7976931348623157E308", std::nullopt},
      {"0.0", 0.0},       {"201.94", 201.94},
      {"-3", -3.0},       {"Infinity", std::numeric_limits<double>::infinity()},
  };
  for (const auto& [field, expected] : cases) {
    SCOPED_TRACE(field);
    Fields fields{field};
    FieldReader r(fields);
    EXPECT_EQ(r.real_max(), expected);
    EXPECT_TRUE(r.ok());
  }
}

TEST(TwsFieldReader, DecimalsStayTextAndEveryUnsetFormIsEmpty) {
  // decimal returns the text unchanged except for the unset forms: the largest int, the largest
  // and smallest 64-bit integers and the largest double all become empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"2147483647", ""},
      {"9223372036854775807", ""},
      {"-9223372036854775808", ""},
      {"1.7976931348623157E308", ""},
      {"100", "100"},
      {"0.0001", "0.0001"},
      {"-25", "-25"},
  };
  for (const auto& [field, expected] : cases) {
    SCOPED_TRACE(field);
    Fields fields{field};
    FieldReader r(fields);
    EXPECT_EQ(r.decimal(), expected);
  }
}

TEST(TwsFieldReader, MalformedNumbersFailTheReader) {
  // integer accepts only whole-number text, so a fraction or trailing characters fail ok().
  for (const char* field : {"abc", "1.5", "12x"}) {
    SCOPED_TRACE(field);
    Fields fields{field};
    FieldReader r(fields);
    (void)r.integer();
    EXPECT_FALSE(r.ok());
  }
}

// Reading past the last field yields empty text and fails ok(), even though the earlier read
// succeeded.
TEST(TwsFieldReader, ReadingPastTheEndFails) {
  Fields fields{"1"};
  FieldReader r(fields);
  EXPECT_EQ(r.integer(), 1);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.text(), "");
  EXPECT_FALSE(r.ok());
}

TEST(TwsFieldReader, BooleansAreAnyNonZeroInteger) {
  // Booleans read as integers: "2" is true like "1", and an empty field is false.
  Fields fields{"1", "0", "", "2"};
  FieldReader r(fields);
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.boolean());
  EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.boolean());
}

TEST(TwsUnicode, EscapesBecomeUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale"},
      {"\\u20ac", "\xE2\x82\xAC"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
      {"\\ud83d!", "\xEF\xBF\xBD!"},           // a lone surrogate is U+FFFD
      {"\\u12", "\\u12"},                      // incomplete: kept
      {"C:\\users", "C:\\users"},              // not an escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_unicode_escapes(c.in), c.out);
  }
}

TEST(TwsFieldWriter, NumbersInTheFormTwsReads) {
  // Each writer call returns the writer, so fields chain. real always shows a decimal point (0
  // becomes "0.0", 300 becomes "300.0"), decimal does not (10 becomes "10"), and an empty optional
  // to integer_max or real_max writes an empty field.
  FieldWriter w;
  w.real(0)
      .real(300)
      .real(10.5)
      .decimal(10)
      .decimal(0.5)
      .integer_max(std::nullopt)
      .real_max(std::nullopt);
  // kUnsetDouble passed to real_max is written as an empty field, just like an empty optional.
  w.real_max(kUnsetDouble).boolean(true).integer(-1);
  EXPECT_EQ(w.fields(), (Fields{"0.0", "300.0", "10.5", "10", "0.5", "", "", "", "1", "-1"}));
}

TEST(TwsDecimal, TextReadsAsDouble) {
  // decimal_value parses the text as a double; empty or non-numeric text gives no value.
  EXPECT_EQ(decimal_value("100"), 100.0);
  EXPECT_EQ(decimal_value("-0.5"), -0.5);
  EXPECT_EQ(decimal_value(""), std::nullopt);
  EXPECT_EQ(decimal_value("abc"), std::nullopt);
}

}  // namespace
}  // namespace orvantix::ibkr::tws
