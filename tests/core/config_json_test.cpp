// The JSON form of hotkey bindings that the page's hotkey list is made of.
#include "core/config_json.hpp"

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

// Each case pins the whole text: keys always come in the order key, action, quantity,
// price_offset, an unset quantity or price_offset is written as null rather than left out, and the
// third case checks that a quote and a backslash inside strings come out escaped.
TEST(HotkeyBindingJson, EveryKeyInOrderAbsentNumbersAsNull) {
  struct Case {
    HotkeyBinding binding;
    const char* expected;
  };
  const Case cases[] = {
      {{.key = "Alt+1", .action = "limit_sell", .quantity = 1.0, .price_offset = 0.05},
       R"({"key":"Alt+1","action":"limit_sell","quantity":1.0,"price_offset":0.05})"},
      {{.key = "Shift+X", .action = "close_position"},
       R"({"key":"Shift+X","action":"close_position","quantity":null,"price_offset":null})"},
      {{.key = "Shift+\"", .action = "a\\b", .quantity = 2.5},
       R"({"key":"Shift+\"","action":"a\\b","quantity":2.5,"price_offset":null})"},
  };
  // SCOPED_TRACE prints the expected text with any failure, which tells the cases apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(to_json(c.binding), c.expected);
  }
}

// A vector goes straight to the writer, and B stays before A, so entries keep their stored order
// and are not sorted by key.
TEST(HotkeyBindingJson, AListIsAnArrayInStoredOrder) {
  std::string text;
  JsonWriter(text).value(
      std::vector<HotkeyBinding>{{.key = "B", .action = "b"}, {.key = "A", .action = "a"}});
  EXPECT_EQ(text, R"([{"key":"B","action":"b","quantity":null,"price_offset":null},)"
                  R"({"key":"A","action":"a","quantity":null,"price_offset":null}])");
}

}  // namespace
}  // namespace orvantix::core
