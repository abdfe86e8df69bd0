// The bridge's messages: every delivered message is one JSON text the page can read back
// unchanged, whatever text a command or event carries, and only our page's origin counts.
#include "gui/bridge_messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvantix::gui {
namespace {

using core::JsonValue;

TEST(BridgeMessages, RepliesCarryValuesAndErrorTextsAsJson) {
  struct Case {
    app::CommandReply reply;
    JsonSource source;
    std::string expected;
  };
  const Case cases[] = {
      {std::string("null"), JsonSource::OurWriter,
       R"({"kind":"reply","id":7,"ok":true,"value":null})"},
      {std::string(R"({"b":1,"a":[2.5,"x"]})"), JsonSource::OurWriter,
       R"({"kind":"reply","id":7,"ok":true,"value":{"b":1,"a":[2.5,"x"]}})"},
      {std::string(R"({"b":1})"), JsonSource::Elsewhere,
       R"({"kind":"reply","id":7,"ok":true,"value":{"b":1}})"},
      {std::unexpected(std::string("Not connected")), JsonSource::OurWriter,
       R"({"kind":"reply","id":7,"ok":false,"error":"Not connected"})"},
      // Texts that would end a script or a string if spliced raw.
      {std::unexpected(std::string("a \"quote\"\n</script>);alert(1)//\\")), JsonSource::OurWriter,
       R"({"kind":"reply","id":7,"ok":false,"error":"a \"quote\"\n</script>);alert(1)//\\"})"},
      // A value from elsewhere that is not one JSON text never reaches the script.
      {std::string("1);alert(1"), JsonSource::Elsewhere,
       R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
      {std::string("{} {}"), JsonSource::Elsewhere,
       R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
      {std::string(""), JsonSource::Elsewhere,
       R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
      // nlohmann's check stops at a NUL byte as at the end of its input.
      {std::string("1\0);alert(1", 12), JsonSource::Elsewhere,
       R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string message = reply_message(7, c.reply, c.source).text();
    EXPECT_EQ(message, c.expected);
    EXPECT_TRUE(JsonValue::accept(message));
  }
}

TEST(BridgeMessages, EventsCarryTheirPayloadOrNull) {
  struct Case {
    std::string event;
    std::optional<std::string> payload;
    JsonSource source;
    std::string expected;
  };
  const Case cases[] = {
      {"state-update", R"({"state":null})", JsonSource::OurWriter,
       R"({"kind":"event","event":"state-update","payload":{"state":null}})"},
      {"hotkeys-updated", std::nullopt, JsonSource::OurWriter,
       R"({"kind":"event","event":"hotkeys-updated","payload":null})"},
      {"tick", R"([1])", JsonSource::Elsewhere, R"({"kind":"event","event":"tick","payload":[1]})"},
      {"x\"y", "]", JsonSource::Elsewhere, R"({"kind":"event","event":"x\"y","payload":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(event_message(c.event, c.payload, c.source).text(), c.expected);
  }
}

// The script is built around the largest value, wherever it stands among the messages.
TEST(BridgeMessages, TheDeliveryScriptHandsOverEachMessageInOrder) {
  struct Case {
    std::vector<PageMessage> messages;
    std::string expected;
  };
  const PageMessage one{"{\"a\":", "1"};
  const PageMessage large{"{\"b\":", "[2,2,2]"};
  const PageMessage three{"{\"c\":", "[3]"};
  const std::string deliver_a = "window.__orvantixDeliver({\"a\":1});";
  const std::string deliver_b = "window.__orvantixDeliver({\"b\":[2,2,2]});";
  const std::string deliver_c = "window.__orvantixDeliver({\"c\":[3]});";
  // A value whose buffer must grow by less than double to take the script.
  const PageMessage text{"{\"t\":", "\"" + std::string(100, 'x') + "\""};
  const Case cases[] = {
      {{}, ""},
      {{text}, "window.__orvantixDeliver({\"t\":\"" + std::string(100, 'x') + "\"});"},
      {{one}, deliver_a},
      {{one, large, three}, deliver_a + deliver_b + deliver_c},
      {{large, one, three}, deliver_b + deliver_a + deliver_c},
      {{one, three, large}, deliver_a + deliver_c + deliver_b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(delivery_script(c.messages), c.expected);
  }
}

// `levels` arrays inside one another around 1, as text, built without recursion.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

TEST(BridgeMessages, InvocationsNeedAnIdAndAName) {
  auto call = parse_invocation(R"({"id":3,"cmd":"place_order","args":{"symbol":"AAPL"}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 3u);
  EXPECT_EQ(call->command, "place_order");
  EXPECT_EQ(call->args, JsonValue::parse(R"({"symbol":"AAPL"})"));

  auto without_args = parse_invocation(R"({"id":4,"cmd":"get_state"})");
  ASSERT_TRUE(without_args.has_value());
  EXPECT_EQ(without_args->args, JsonValue::object());

  // A key given twice keeps its last value, as it always has.
  auto repeated = parse_invocation(R"({"id":1,"id":5,"cmd":"x","cmd":"get_state"})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->id, 5u);
  EXPECT_EQ(repeated->command, "get_state");
}

// Everything that is no invocation: a call whose id reads gets `reason` as its answer, the
// rest is dropped. The bridge writes the id and the name first, as JSON.stringify does here.
TEST(BridgeMessages, ACallWhoseIdReadsIsAnsweredWhateverFollowsIt) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> id;
    std::string reason_start;
  };
  const std::string deep = nested(100000);
  const Case cases[] = {
      {"empty", "", std::nullopt, "invalid message: "},
      {"an array", "[]", std::nullopt, "not an object"},
      {"no id", R"({"cmd":"x"})", std::nullopt, "no call id"},
      {"a negative id", R"({"id":-1,"cmd":"x"})", std::nullopt, "no call id"},
      {"a fractional id", R"({"id":1.5,"cmd":"x"})", std::nullopt, "no call id"},
      {"a name that is no text", R"({"id":1,"cmd":2})", 1, "invalid message: no command name"},
      {"no name", R"({"id":1})", 1, "invalid message: no command name"},
      {"100,000 levels in the arguments",
       R"({"id":33,"cmd":"save_config","args":{"config":{"x":)" + deep + "}}}", 33,
       "invalid message for command `save_config`: nesting deeper than 128 levels at line 1 "
       "column "},
      // Nesting stops the reading, not the search for the id.
      {"the id after deep arguments", R"({"args":)" + deep + R"(,"cmd":"x","id":8})", 8,
       "invalid message for command `x`: nesting deeper than 128 levels"},
      {"the whole message deeper than the limit by one",
       R"({"id":9,"cmd":"x","args":)" + nested(128) + "}", 9,
       "invalid message for command `x`: nesting deeper than 128 levels at line 1 column 153"},
      // JSON.stringify("AB\ud800"): an escape that names half a character.
      {"a lone high surrogate", R"({"id":5,"cmd":"save_theme","args":{"theme":"AB\ud800"}})", 5,
       "invalid message for command `save_theme`: syntax error while parsing value - invalid "
       "string: "
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"a high surrogate before a letter",
       R"({"id":6,"cmd":"search_symbol","args":{"query":"\ud800\u0041"}})", 6,
       "invalid message for command `search_symbol`: syntax error while parsing value - invalid "
       "string: "
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"a lone low surrogate", R"({"id":7,"cmd":"x","args":{"k":"\udc00"}})", 7,
       "invalid message for command `x`: syntax error while parsing value - invalid string: "
       "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"text after the object", R"({"id":10,"cmd":"x"} {})", 10,
       "invalid message for command `x`: "},
      {"a NUL byte after the object", std::string(R"({"id":14,"cmd":"x"})") + '\0' + "{}", 14,
       "invalid message for command `x`: syntax error while parsing value - unexpected NUL byte; "
       "expected end of "
       "input at line 1 column 19"},
      {"the id of a later value of the key", R"({"id":11,"id":"no","cmd":"x","args":[})",
       std::nullopt, "invalid message for command `x`: "},
      {"cut short", R"({"id":12,"cmd":"x","args":{"k":)", 12, "invalid message for command `x`: "},
      {"a fault before the id", R"({"args":"\ud800","id":13,"cmd":"x"})", std::nullopt,
       "invalid message: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = parse_invocation(c.text);
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().id, c.id);
    EXPECT_TRUE(call.error().reason.starts_with(c.reason_start)) << call.error().reason;
    if (c.id) {
      EXPECT_TRUE(JsonValue::accept(
          reply_message(*c.id, std::unexpected(call.error().reason), JsonSource::OurWriter)
              .text()));
    }
  }
}

TEST(BridgeMessages, NestingUpToTheLimitAndPairedSurrogatesRead) {
  // The message itself and "args" take two of the 128 levels.
  auto deepest = parse_invocation(R"({"id":1,"cmd":"x","args":{"k":)" + nested(126) + "}}");
  ASSERT_TRUE(deepest.has_value()) << deepest.error().reason;

  auto paired =
      parse_invocation(R"({"id":2,"cmd":"save_theme","args":{"theme":"AB\ud83d\ude00"}})");
  ASSERT_TRUE(paired.has_value()) << paired.error().reason;
  EXPECT_EQ(paired->args["theme"], "AB\xf0\x9f\x98\x80");
}

TEST(BridgeMessages, OnlyOurOriginIsThePage) {
  struct Case {
    std::string uri;
    bool ours;
  };
  const Case cases[] = {
      {"orvantix://app/index.html", true},
      {"orvantix://app/index.html?second", true},
      {"orvantix://app", true},
      {"orvantix://app.evil/index.html", false},
      {"orvantix://application/index.html", false},
      {"orvantix://app@evil/index.html", false},
      {"orvantix://app:80/index.html", false},
      {"https://app/index.html", false},
      {"file:///etc/hostname", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_page_location(c.uri), c.ours);
  }
}

}  // namespace
}  // namespace orvantix::gui
