// Reading JSON text: repeated keys, failure places, nesting.
#include <string>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "tests/support/outcome.hpp"

namespace orvantix::core {
namespace {

using namespace testing_support;  // outcome

TEST(ParseJsonText, BuildsTheSameValueAsTheParser) {
  const char* texts[] = {
      "null",
      " 12 ",
      R"("x\u00e9\n")",
      "[]",
      "{}",
      R"([[],[[]],{},[{}],[1,[2,[3]]],{"a":[{"b":{"c":[]}}]}])",
      R"({"z":1,"a":{"y":[true,false,null],"b":-1.5e-7},"m":"t","n":18446744073709551616})",
      R"([{"a":1},{"a":1},[{"a":[1,2]},{"a":{"a":{}}}]])",
      "\n\t{ \"k\" : [ 1 , 2 ] }\r\n",
  };
  for (const char* text : texts) {
    // SCOPED_TRACE names the text in any failure, so one bad case among these is identified
    // without stopping the others.
    SCOPED_TRACE(text);
    auto parsed = parse_json_text(text);
    // ASSERT_TRUE returns from the whole test on the first text that fails, so the dereference on
    // the next line never reaches an error result.
    ASSERT_TRUE(parsed) << parsed.error();
    // The texts have no key repeated inside any one object, so with the default handling the
    // reader must agree exactly with the library's own parse, including the integer one past the
    // largest 64-bit unsigned value.
    EXPECT_EQ(*parsed, JsonValue::parse(text));
  }
}

TEST(ParseJsonText, RepeatedKeys) {
  struct Case {
    const char* text;
    RepeatedKey repeated;
    const char* expected;  // the value's dump, or the failure text
  };
  // Fail rejects a repeat at any depth, FailOutermost only in the top-level object and keeps the
  // last one deeper down or inside a top-level array, and equal keys in separate objects are never
  // a repeat. The column is that of the repeated key's closing quote: in {"a":1,"a":2} the second
  // "a" ends at column 10.
  const Case cases[] = {
      {R"({"a":1,"a":2})", RepeatedKey::Fail, "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"a":2})", RepeatedKey::FailOutermost, "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"a":2})", RepeatedKey::KeepLast, R"({"a":2})"},
      {R"({"a":{"b":[1],"b":[2,3]},"c":0})", RepeatedKey::KeepLast, R"({"a":{"b":[2,3]},"c":0})"},
      {R"({"body":{"a":1,"a":2}})", RepeatedKey::Fail, "duplicate field `a` at line 1 column 18"},
      {R"({"body":{"a":1,"a":2}})", RepeatedKey::FailOutermost, R"({"body":{"a":2}})"},
      {R"([{"a":1},{"a":1}])", RepeatedKey::Fail, R"([{"a":1},{"a":1}])"},
      {R"([{"a":1,"a":1}])", RepeatedKey::FailOutermost, R"([{"a":1}])"},
      {"{\"type\":\"X\",\n\"type\":\"Y\"}", RepeatedKey::FailOutermost,
       "duplicate field `type` at line 2 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_text(c.text, c.repeated);
    // One expected string holds either the dump on success or the failure text, so a wrong mode
    // shows up as the wrong kind of answer.
    EXPECT_EQ(parsed ? parsed->dump() : parsed.error(), c.expected);
  }
}

TEST(ParseJsonText, SyntaxErrorsNameTheirPlace) {
  struct Case {
    // A std::string, built with the s suffix, keeps the embedded NUL bytes that a const char*
    // would end at.
    std::string text;
    const char* error;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      // nlohmann's reader stops at a NUL byte as at the end of its input.
      {"{\"a\":1}\0{\"b\":2}"s,
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 "
       "column 7"},
      {"1\n \0"s,
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 2 "
       "column 1"},
      {"\"a\0b\""s,
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be "
       "escaped to "
       "\\u0000; last read: '\"a<U+0000>' at line 1 column 3"},
      {R"({"a":1} {"b":2})",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column "
       "9"},
      {"{\"a\":\n tru}",
       "syntax error while parsing value - invalid literal; last read: '\"a\":<U+000A> tru}' at "
       "line 2 column 5"},
      {R"({"a":1,})",
       "syntax error while parsing object key - unexpected '}'; expected string "
       "literal at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // outcome folds the result into one string, the failure text or "ok" on success, so failures
    // and successes compare alike.
    EXPECT_EQ(outcome(parse_json_text(c.text)), c.error);
  }
  // Text that is not UTF-8 fails; it never throws.
  auto bad = parse_json_text("{\"a\":\"\xff\"}");
  // Checked first so that error() below is only asked of a failed result.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("syntax error while parsing value - invalid string"))
      << bad.error();
}

TEST(ParseJsonText, RefusesNestingDeeperThan128Levels) {
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  // Exactly 128 levels pass; the 129th '[' is where the failure is placed.
  EXPECT_EQ(outcome(parse_json_text(deepest)), "ok");
  const std::string deeper = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(outcome(parse_json_text(deeper)),
            "nesting deeper than 128 levels at line 1 column 129");
  // A long hostile run fails early instead of building it.
  const std::string hostile(1'000'000, '{');
  // A run of '{' fails at column 2 as a syntax error, since an object key must be a string, well
  // before any depth limit is reached.
  EXPECT_EQ(outcome(parse_json_text(hostile)),
            "syntax error while parsing object key - unexpected '{'; expected string literal at "
            "line 1 column 2");
  const std::string arrays(1'000'000, '[');
  // The reported column 129 shows the reader stops at the first bracket past the limit, not at the
  // end of the million.
  EXPECT_EQ(outcome(parse_json_text(arrays)),
            "nesting deeper than 128 levels at line 1 column 129");
}

// Counted as the text reader counts, over values built without it: the widest branch does not
// hide a deeper one, and a value far deeper than any stack is asked without harm.
TEST(NestedDeeperThan, CountsTheDeepestBranchLikeTheTextReader) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  // A scalar counts as depth 0 and "[]" as 1. In the object case the deepest branch is "b": object
  // 1, "b" 2, "c" 3, inner array 4, {} 5, so it is not deeper than 5 but is deeper than 4, while
  // the wider "a" branch reaches only 2.
  const Case cases[] = {
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {std::string(128, '[') + std::string(128, ']'), kMaxJsonDepth, false},
      {std::string(129, '[') + std::string(129, ']'), kMaxJsonDepth, true},
      {R"({"a":[1,2,3],"b":{"c":[[{}]]},"d":"x"})", 5, false},
      {R"({"a":[1,2,3],"b":{"c":[[{}]]},"d":"x"})", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(nested_deeper_than(JsonValue::parse(c.text), c.limit), c.deeper);
  }
  JsonValue deep = 1;
  for (int level = 0; level < 100000; ++level) {
    JsonValue outer = JsonValue::array();
    // Moving, not copying, the inner chain keeps each of the 100000 steps from duplicating
    // everything built so far.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_TRUE(nested_deeper_than(deep));
  // Exactly 100000 arrays wrap the scalar, so at a limit of 100000 it is not deeper.
  EXPECT_FALSE(nested_deeper_than(deep, 100000));
}

}  // namespace
}  // namespace orvantix::core
