// Reading command arguments: each reader's accepted values and its invalid-argument texts.
#include "app/command_args.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace orvantix::app {
namespace {

// Picks which CommandArgs reader a table row calls. read() maps each value to exactly one call on
// the key `k`, so a new reader needs a value here and a case in that switch.
enum class Reader { Text, Number, OptionalNumber, Integer, TextList, Object };

// One table row. The JSON text is parsed fresh for each run, and the outcome is compared as the
// single string that read() renders.
struct ArgCase {
  Reader reader;
  std::string args;     // the argument object as the page sends it
  std::string outcome;  // "= value" or the error text after "command `cmd`: "
};

// The outcome as one text, so every reader's cases share one table.
std::string read(const ArgCase& c) {
  // Every row is valid JSON, including the deep-nesting rows whose brackets balance, so parsing
  // succeeds. The 128-level limit is met later by the object reader, not here.
  auto json = nlohmann::json::parse(c.args);
  // The name given here is the `cmd` that the expected error prefix names; changing one means
  // changing the other.
  CommandArgs args("cmd", json);
  // Turns any reader's expected-style result into one string. Success becomes "= " followed by
  // show(value). An error that carries the known prefix keeps only its tail, so the table lists
  // just the reason.
  auto render = [](const auto& result, auto show) -> std::string {
    if (!result) {
      const std::string prefix = "invalid args `k` for command `cmd`: ";
      const std::string& error = result.error();
      // An error without the prefix is kept whole but marked, so a change to the prefix makes
      // every error row fail visibly instead of matching by accident.
      return error.starts_with(prefix) ? error.substr(prefix.size()) : "unexpected text: " + error;
    }
    return "= " + show(*result);
  };
  // fmt prints the shortest text that round-trips the double. So 1e2 and 100 both print as 100,
  // and 18446744073709551615, read as a double, prints as 1.8446744073709552e+19.
  auto number = [](double v) { return fmt::format("{}", v); };
  switch (c.reader) {
    case Reader::Text: return render(args.text("k"), [](const std::string& v) { return v; });
    case Reader::Number: return render(args.number("k"), number);
    case Reader::OptionalNumber:
      // An empty optional renders as `none`, which is what both the absent-key and the null-value
      // rows expect.
      return render(args.optional_number("k"), [&](const std::optional<double>& v) {
        return v ? number(*v) : std::string("none");
      });
    case Reader::Integer:
      return render(args.integer("k"), [](std::int64_t v) { return std::to_string(v); });
    case Reader::TextList:
      // fmt/ranges prints a vector of strings quoted and comma-separated, as in ["AAPL", "MSFT"];
      // an empty vector prints [].
      return render(args.text_list("k"),
                    [](const std::vector<std::string>& v) { return fmt::format("{}", v); });
    case Reader::Object:
      // The reader hands back a pointer to the value inside `json`. That value lives until read()
      // returns, so dumping it here is in range; dump() gives compact text such as {"a":1}.
      return render(args.object("k"), [](const core::JsonValue* v) { return v->dump(); });
  }
  // Reached only for a Reader value that no case handles; the empty string then fails against
  // every expected outcome.
  return "";
}

// Value-parameterised fixture: each ArgCase in the instantiation below becomes its own test, and
// gtest prints the row on failure.
class CommandArgsTable : public ::testing::TestWithParam<ArgCase> {};

// One check covers both success and error rows, because read() folds both into one string.
TEST_P(CommandArgsTable, ReadsOrNamesCommandKeyAndReason) {
  EXPECT_EQ(read(GetParam()), GetParam().outcome);
}

// One text covers an absent key, a null value and even a null argument object, as the Text and
// Number rows show.
const std::string kMissing = "command cmd missing required key k";

// The Integer rows separate two errors. 9223372036854775808, one past the i64 maximum, has the
// right type but an invalid value. 100.0 and 1e2 are whole numbers written as JSON floats, so both
// are an invalid type and both are shown as `100.0`.
INSTANTIATE_TEST_SUITE_P(
    Readers, CommandArgsTable,
    ::testing::Values(
        // Text; unknown keys are never looked at.
        ArgCase{Reader::Text, R"({"k":"AAPL","other":[1]})", "= AAPL"},
        ArgCase{Reader::Text, R"({})", kMissing}, ArgCase{Reader::Text, R"({"k":null})", kMissing},
        ArgCase{Reader::Text, R"(null)", kMissing},
        ArgCase{Reader::Text, R"({"k":5})", "invalid type: integer `5`, expected a string"},
        // Number: every JSON number.
        ArgCase{Reader::Number, R"({"k":100})", "= 100"},
        ArgCase{Reader::Number, R"({"k":-2.5})", "= -2.5"},
        ArgCase{Reader::Number, R"({"k":1e2})", "= 100"},
        ArgCase{Reader::Number, R"({"k":18446744073709551615})", "= 1.8446744073709552e+19"},
        ArgCase{Reader::Number, R"({"k":"5"})", "invalid type: string \"5\", expected f64"},
        ArgCase{Reader::Number, R"({})", kMissing},
        // Optional number: absent or null is none.
        ArgCase{Reader::OptionalNumber, R"({})", "= none"},
        ArgCase{Reader::OptionalNumber, R"({"k":null})", "= none"},
        ArgCase{Reader::OptionalNumber, R"({"k":150.25})", "= 150.25"},
        ArgCase{Reader::OptionalNumber, R"({"k":true})",
                "invalid type: boolean `true`, expected f64"},
        // Integer: only JSON integers in the signed 64-bit range.
        ArgCase{Reader::Integer, R"({"k":-5})", "= -5"},
        ArgCase{Reader::Integer, R"({"k":9223372036854775807})", "= 9223372036854775807"},
        ArgCase{Reader::Integer, R"({"k":-9223372036854775808})", "= -9223372036854775808"},
        ArgCase{Reader::Integer, R"({"k":9223372036854775808})",
                "invalid value: integer `9223372036854775808`, expected i64"},
        ArgCase{Reader::Integer, R"({"k":100.5})",
                "invalid type: floating point `100.5`, expected i64"},
        ArgCase{Reader::Integer, R"({"k":100.0})",
                "invalid type: floating point `100.0`, expected i64"},
        ArgCase{Reader::Integer, R"({"k":1e2})",
                "invalid type: floating point `100.0`, expected i64"},
        ArgCase{Reader::Integer, R"({"k":"100"})", "invalid type: string \"100\", expected i64"},
        // Text list.
        ArgCase{Reader::TextList, R"({"k":["AAPL","MSFT"]})", "= [\"AAPL\", \"MSFT\"]"},
        ArgCase{Reader::TextList, R"({"k":[]})", "= []"},
        ArgCase{Reader::TextList, R"({"k":["AAPL",1]})",
                "invalid type: integer `1`, expected a string"},
        ArgCase{Reader::TextList, R"({"k":"AAPL"})",
                "invalid type: string \"AAPL\", expected a sequence"},
        // Object, handed over whole.
        ArgCase{Reader::Object, R"({"k":{"a":1}})", "= {\"a\":1}"},
        ArgCase{Reader::Object, R"({"k":[1]})", "invalid type: sequence, expected a map"},
        // Nesting: the object is one level, 127 arrays inside it make the limit of 128.
        ArgCase{Reader::Object,
                R"({"k":{"a":)" + std::string(127, '[') + std::string(127, ']') + "}}",
                "= {\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"},
        ArgCase{Reader::Object,
                R"({"k":{"a":)" + std::string(128, '[') + std::string(128, ']') + "}}",
                "nesting deeper than 128 levels"}));

}  // namespace
}  // namespace orvantix::app
