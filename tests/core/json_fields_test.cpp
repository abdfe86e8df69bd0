// The table-driven record reader (required and defaulted fields, array forms, text reading) and
// the lenient readings of ids and numbers.
#include "core/json_fields.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/outcome.hpp"

namespace orvantix::core {
namespace {

// A wire record shaped like the server's message bodies: a required raw id first, fields
// with defaults, an optional one.
struct Wire {
  // id is read as raw JSON, so any value is kept, null included. Being required, only its absence
  // is an error: {"id":null} yields Wire{}, so a parsed null equals a default JsonValue.
  JsonValue id;
  std::string code;
  // When "count" is absent the member keeps -1, as the Wire{} expectation for {"id":null} shows.
  // An explicit null fails instead.
  std::int64_t count = -1;
  std::optional<std::string> note;
  std::vector<std::string> tags;

  bool operator==(const Wire&) const = default;
};

// Table order is also the order of the array form, so [null,"C",2] fills id, code and count. The
// error "with 5 elements" counts the entries here.
constexpr FieldReader<Wire> kWireFields[] = {
    required_field<kind::Raw, &Wire::id>("id"),
    defaulted_field<kind::Text, &Wire::code>("code"),
    defaulted_field<kind::I64, &Wire::count>("count"),
    optional_field<kind::Text, &Wire::note>("note"),
    defaulted_field<kind::TextList, &Wire::tags>("tags"),
};
// The name string appears in errors as "expected struct Wire". With the trailing 1, "[]" fails
// while "[5]" succeeds, matching the rule that the first element is needed. Outer passes no such
// number, and no Outer case uses the array form.
constexpr RecordReader<Wire> kWireReader{"struct Wire", kWireFields, 1};

struct Single {
  // A Map field takes only string values: {"a":1} fails with "expected a string".
  TextMap settings;
  bool operator==(const Single&) const = default;
};
constexpr FieldReader<Single> kSingleFields[] = {
    required_field<kind::Map, &Single::settings>("settings"),
};
constexpr RecordReader<Single> kSingleReader{"struct Single", kSingleFields, 1};

struct Outer {
  std::optional<Wire> wire;
  std::optional<std::vector<Single>> singles;
  bool operator==(const Outer&) const = default;
};
// Nested reuses Wire's whole table, so a nested Wire keeps its required id and its error messages.
// A ListOf element may be an object or an array form, as [{"a":"b"}] shows for Single.
constexpr FieldReader<Outer> kOuterFields[] = {
    optional_field<kind::Nested<kWireReader>, &Outer::wire>("wire"),
    optional_field<kind::ListOf<kind::Nested<kSingleReader>>, &Outer::singles>("singles"),
};
constexpr RecordReader<Outer> kOuterReader{"struct Outer", kOuterFields};

using namespace testing_support;  // outcome

TEST(RecordReader, RequiredDefaultedAndOptionalFields) {
  struct Case {
    const char* input;
    std::optional<Wire> expected;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":null})", Wire{}, ""},
      {R"({"id":7,"code":"C","count":3,"note":null,"tags":["a","b"]})",
       Wire{.id = 7, .code = "C", .count = 3, .tags = {"a", "b"}}, ""},
      {R"({"note":"n","id":"x"})", Wire{.id = "x", .note = "n"}, ""},
      {R"({})", std::nullopt, "missing field `id`"},
      {R"({"code":"C"})", std::nullopt, "missing field `id`"},
      // A defaulted field takes absence, not null.
      {R"({"id":1,"code":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"id":1,"count":null})", std::nullopt, "invalid type: null, expected i64"},
      {R"({"id":1,"tags":null})", std::nullopt, "invalid type: null, expected a sequence"},
      {R"({"id":1,"tags":["a",null]})", std::nullopt, "invalid type: null, expected a string"},
      // A failing field is reported before a missing one.
      {R"({"count":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
      // Array form: the first element is needed, later ones may be missing.
      {R"([5])", Wire{.id = 5}, ""},
      {R"([null,"C",2])", Wire{.code = "C", .count = 2}, ""},
      {"[]", std::nullopt, "invalid length 0, expected struct Wire with 5 elements"},
      {R"([1,"C",2,"n",[],6])", std::nullopt, "invalid length 6, expected fewer elements in array"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct Wire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The input is parsed to a value first, so these errors carry no position. Duplicate keys are
    // also never seen, since the parser has already kept one value.
    auto wire = read_record(JsonValue::parse(c.input), kWireReader);
    if (c.expected) {
      ASSERT_TRUE(wire) << wire.error();
      EXPECT_EQ(*wire, *c.expected);
    } else {
      EXPECT_EQ(outcome(wire), c.error);
    }
  }
}

TEST(RecordReader, NestedRecordsAndLists) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"wire":null,"singles":null})", "ok"},
      {R"({"wire":{"id":1},"singles":[{"settings":{}},[{"a":"b"}]]})", "ok"},
      {R"({"wire":{}})", "missing field `id`"},
      {R"({"singles":[[]]})", "invalid length 0, expected struct Single with 1 element"},
      {R"({"singles":[{"settings":{"a":1}}]})", "invalid type: integer `1`, expected a string"},
      {R"({"singles":[null]})", "invalid type: null, expected struct Single"},
      {R"({"wire":"w"})", "invalid type: string \"w\", expected struct Wire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // outcome is compared to "ok" on success and to the error text otherwise, as the expectations
    // here show.
    EXPECT_EQ(outcome(read_record(JsonValue::parse(c.input), kOuterReader)), c.error);
  }
  auto outer =
      read_record(JsonValue::parse(R"({"singles":[{"settings":{"k":"v"}}]})"), kOuterReader);
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(*outer, (Outer{.singles = std::vector<Single>{{.settings = {{"k", "v"}}}}}));
}

// read_record_text reads straight from text, so each error names a line and column. In "{}", a
// missing field is reported at the closing brace in column 2. In {"id":1,"id":2}, column 12 is the
// closing quote of the second "id" key.
TEST(RecordReader, FromTextNamesThePlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":[1,{"a":2}],"tags":["x"]})", "ok"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n\"code\":\"C\"\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Wire with 5 elements at line 1 column 2"},
      {R"([1,"C",-3])", "ok"},
      {R"([1,"C",-3.5])", "invalid type: floating point `-3.5`, expected i64 at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(read_record_text(c.text, kWireReader)), c.error);
  }
  // Nested records refuse their own fields given twice; unknown keys, maps and raw values
  // keep the last value.
  const Case nested[] = {
      {R"({"wire":{"id":1,"code":"a","code":"b"}})", "duplicate field `code` at line 1 column 33"},
      {R"({"singles":[{"settings":{},"settings":{}}]})",
       "duplicate field `settings` at line 1 column 37"},
      {R"({"wire":{"id":{"a":1,"a":2},"x":1,"x":2},"singles":[{"settings":{"k":"1","k":"2"}}]})",
       "ok"},
      // A repeat in an earlier, skipped member says nothing about a later object.
      {R"({"skipped":{"code":1,"code":2},"other":{},"wire":{"id":1,"code":"a"}})", "ok"},
  };
  for (const auto& c : nested) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(read_record_text(c.text, kOuterReader)), c.error);
  }
  // A repeated map key is accepted, and the last value wins: "k" ends as "2".
  auto outer = read_record_text(R"({"singles":[{"settings":{"k":"1","k":"2"}}]})", kOuterReader);
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(*outer, (Outer{.singles = std::vector<Single>{{.settings = {{"k", "2"}}}}}));
  // The same repeat in a parsed value is not seen: the parser kept the last value.
  EXPECT_EQ(outcome(read_record(JsonValue::parse(R"({"wire":{"id":1,"code":"a","code":"b"}})"),
                                kOuterReader)),
            "ok");

  // The raw id is kept with its keys in sorted order, so it equals the parse of {"y":[],"z":1}.
  // The "id" inside the unknown member is skipped and does not fill Wire::id.
  auto wire =
      read_record_text(R"({"tags":["a"],"id":{"z":1,"y":[]},"unknown":{"id":5}})", kWireReader);
  ASSERT_TRUE(wire) << wire.error();
  EXPECT_EQ(*wire, (Wire{.id = JsonValue::parse(R"({"y":[],"z":1})"), .tags = {"a"}}));
}

// Strings come back unchanged and integers keep every digit. Floats use their shortest digits,
// with ".0" on whole values. Going by the cases, floats are written plainly from 0.00001 up to 16
// integer digits and with an exponent beyond that, as in 1e16 and 9.9e-6. 18446744073709551616 is
// past u64, so it is held as a float and comes out in exponent form. Objects are written with
// sorted keys.
TEST(StringOrNumber, NumbersAsTheirShortestText) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"null", std::nullopt},
      {R"("")", ""},
      {R"("00123")", "00123"},
      {"12345", "12345"},
      {"-12345", "-12345"},
      {"18446744073709551615", "18446744073709551615"},
      {"123.0", "123.0"},
      {"1e3", "1000.0"},
      {"1.50", "1.5"},
      {"9999999999999998", "9999999999999998"},  // an integer keeps its digits
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e16"},
      {"-1.5e300", "-1.5e300"},
      {"0.00001", "0.00001"},
      {"0.0000099", "9.9e-6"},
      {"1.5e-7", "1.5e-7"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"true", "true"},
      {R"({"b":[1.0,"x\"y"],"a":{}})", R"({"a":{},"b":[1.0,"x\"y"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(string_or_number(JsonValue::parse(c.input)), c.expected);
  }
}

// Only JSON numbers give a value: text such as "1.5" or "NaN" does not. The u64 maximum is
// converted to the nearest double.
TEST(NumberOrNone, OnlyNumbersGiveAValue) {
  struct Case {
    const char* input;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"1", 1.0},
      {"-0.25", -0.25},
      {"18446744073709551615", 18446744073709551615.0},
      {"null", std::nullopt},
      {R"("NaN")", std::nullopt},
      {R"("1.5")", std::nullopt},
      {"false", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(number_or_none(JsonValue::parse(c.input)), c.expected);
  }
}

}  // namespace
}  // namespace orvantix::core
