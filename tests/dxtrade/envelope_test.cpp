// Reading the JSON envelope of one stream message, in object and array form.
#include "dxtrade/envelope.hpp"

#include <gtest/gtest.h>

namespace orvantix::dxtrade {
namespace {

using core::JsonValue;

TEST(ReadWsEnvelope, ReadableForms) {
  struct Case {
    const char* text;
    WsEnvelope expected;
  };
  // The object cases show that "body" may come first, that an unknown key such as "extra" is
  // passed over even when it repeats, and that whitespace around the object is allowed; a field
  // absent from the text stays an empty JsonValue.
  const Case cases[] = {
      {R"({"type":"ACCOUNTS","accountId":"D123","body":{"a":1}})",
       {"ACCOUNTS", JsonValue("D123"), JsonValue::parse(R"({"a":1})")}},
      {R"({"type":"ORDERS"})", {"ORDERS", JsonValue(), JsonValue()}},
      {R"({"body":[1],"extra":{"x":1},"extra":2,"type":"QUOTE","accountId":7})",
       {"QUOTE", JsonValue(7), JsonValue::parse("[1]")}},
      {" \n{\"type\":\"X\"}\t ", {"X", JsonValue(), JsonValue()}},
      // Keys repeated inside the body keep their last value.
      {R"({"type":"USER_SETTINGS","body":{"settings":{"k":"1","k":"2"}}})",
       {"USER_SETTINGS", JsonValue(), JsonValue::parse(R"({"settings":{"k":"2"}})")}},
      {R"(["QUOTE"])", {"QUOTE", JsonValue(), JsonValue()}},
      {R"(["QUOTE",5])", {"QUOTE", JsonValue(5), JsonValue()}},
      {R"(["QUOTE",5,[]])", {"QUOTE", JsonValue(5), JsonValue::array()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_ws_envelope(c.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

// Every text must fail to read, and no message may start with "[json.exception"; a case with an
// empty error only checks that it fails.
TEST(ReadWsEnvelope, UnreadableForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: only that it fails
  };
  // The 14-character std::string keeps the NUL byte after the 12-character object, which a plain C
  // string would cut off, so the NUL sits at column 13 as the message says.
  const Case cases[] = {
      {R"({"accountId":1})", "missing field `type`"},
      {R"({"type":null})", "invalid type: null, expected a string"},
      {R"({"type":["A"]})", "invalid type: sequence, expected a string"},
      {R"({"type":"A","type":"A"})", "duplicate field `type`"},
      {R"({"type":"A","body":1,"body":2})", "duplicate field `body`"},
      {R"({"type":"A","accountId":1,"accountId":1})", "duplicate field `accountId`"},
      {"[]", "invalid length 0, expected struct WsEnvelope with 3 elements"},
      {R"(["A",1,2,3])", "invalid length 4, expected fewer elements in array"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {R"("ACCOUNTS")", R"(invalid type: string "ACCOUNTS", expected struct WsEnvelope)"},
      {"12.5", "invalid type: floating point `12.5`, expected struct WsEnvelope"},
      {R"({"type":"A"} x)", ""},
      {std::string("{\"type\":\"A\"}\0x", 14),
       "parse error at line 1, column 13: syntax error while parsing value - unexpected NUL "
       "byte; expected end of input"},
      {R"({"type":"A"}{"type":"B"})", ""},
      {R"({"type":"A")", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_ws_envelope(c.text);
    ASSERT_FALSE(read);
    if (!c.error.empty()) {
      EXPECT_EQ(read.error(), c.error);
    }
    EXPECT_FALSE(read.error().starts_with("[json.exception")) << read.error();
  }
}

// The envelope is the first level; its body may nest as deep as every other JSON text we read.
TEST(ReadWsEnvelope, NestingStopsAtTheReadersLimit) {
  // Builds a body of `levels` nested empty arrays; with the envelope object as the first level,
  // 127 body levels make 128 in all and are read, while 128 body levels make 129 and fail.
  auto envelope_with_body_depth = [](std::size_t levels) {
    return R"({"type":"DEEP","body":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  auto at_limit = read_ws_envelope(envelope_with_body_depth(127));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->type, "DEEP");
  // 200'000 levels must fail with the same message as 128, so input far past the limit is refused
  // the same way.
  for (std::size_t levels : {128u, 200'000u}) {
    SCOPED_TRACE(levels);
    auto read = read_ws_envelope(envelope_with_body_depth(levels));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "nesting deeper than 128 levels");
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
