// Display texts of JSON values, UTC times and epoch milliseconds.
#include "dxtrade/json_value_text.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace orvantix::dxtrade {
namespace {

using core::JsonValue;

TEST(JsonValueText, EachKindOfValue) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // Strings print unquoted and null prints as empty. Whole numbers keep their digits up to the
  // unsigned 64-bit maximum. Floats always show a fraction or an exponent, so 1e3 prints as 1000.0
  // and 1e16 as 1e16. An integer too large for 64 bits is printed as a double. Arrays and objects
  // print as compact JSON with object keys sorted.
  const Case cases[] = {
      {"null", ""},
      {R"("12345")", "12345"},
      {R"("")", ""},
      {R"("a \"quoted\" id")", R"(a "quoted" id)"},
      {"12345", "12345"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"123.0", "123.0"},
      {"1e3", "1000.0"},
      {"-0.0", "-0.0"},
      {"0.00001", "0.00001"},
      {"1.5e-7", "1.5e-7"},
      {"1e16", "1e16"},
      {"123456789012345678901234", "1.2345678901234569e23"},
      {"true", "true"},
      {"false", "false"},
      {R"([1,"a"])", R"([1,"a"])"},
      {R"({ "b" : 1, "a" : [ 2.0 , null ] })", R"({"a":[2.0,null],"b":1})"},
      {R"({"t":"tab\there"})", R"({"t":"tab\there"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_value_text(JsonValue::parse(c.json)), c.expected);
  }
}

TEST(CompactJsonText, QuotesStringsAndWritesNullAsNull) {
  // Unlike json_value_text, the compact text keeps the quotes around a top-level string and writes
  // null as null.
  EXPECT_EQ(compact_json_text(JsonValue::parse(R"("x")")), R"("x")");
  EXPECT_EQ(compact_json_text(JsonValue()), "null");
  EXPECT_EQ(compact_json_text(JsonValue::parse(R"({"k":[1e16,"é"]})")), R"({"k":[1e16,"é"]})");
}

TEST(FormatUtcTime, DropsFractionsAndPadsFields) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point time;
    const char* expected;
  };
  // Fractions of a second are dropped by rounding down: 86,400,999 ms gives the start of day two,
  // and -1 ms gives the last second of 1969.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{milliseconds(86'400'999)}, "1970-01-02T00:00:00Z"},
      {system_clock::time_point{seconds(-1)}, "1969-12-31T23:59:59Z"},
      {system_clock::time_point{milliseconds(-1)}, "1969-12-31T23:59:59Z"},
      {sys_days{year{2024} / 2 / 29} + hours(13) + minutes(5) + seconds(9), "2024-02-29T13:05:09Z"},
      {sys_days{year{2262} / 1 / 1}, "2262-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_utc_time(c.time), c.expected);
  }
}

TEST(FormatEpochMs, ProlepticGregorianUtc) {
  struct Case {
    std::int64_t milliseconds;
    const char* expected;
  };
  // The year is written with four digits, with a sign when it is above 9999 or below zero. Years
  // from -32767 to +32767 are accepted, and one second past either end gives an empty text. Unlike
  // format_utc_time, a negative value is cut toward zero, so -1500 ms becomes -1 s, which is
  // 23:59:59.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {86400000, "1970-01-02T00:00:00Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1, "1970-01-01T00:00:00Z"},  // cut toward zero before the calendar
      {-1500, "1969-12-31T23:59:59Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {1700000000123, "2023-11-14T22:13:20Z"},
      {253402300799000, "9999-12-31T23:59:59Z"},
      {253402300800000, "+10000-01-01T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {-62162121600000, "0000-02-29T00:00:00Z"},
      {-62198755200000, "-0001-01-01T00:00:00Z"},
      {971890876800000 + 86399000, "+32767-12-31T23:59:59Z"},
      {971890876800000 + 86400000, ""},
      {-1096193779200000, "-32767-01-01T00:00:00Z"},
      {-1096193779200000 - 1000, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    EXPECT_EQ(format_epoch_ms(c.milliseconds), c.expected);
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
