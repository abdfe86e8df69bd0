// The bridge's messages: every delivered message is one JSON text the page can read back
// unchanged, whatever text a command or event carries, and only our page's origin counts.
#include "gui/bridge_messages.hpp"

#include <gtest/gtest.h>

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
      {std::string("null"), JsonSource::OurWriter, R"({"kind":"reply","id":7,"ok":true,"value":null})"},
      {std::string(R"({"b":1,"a":[2.5,"x"]})"), JsonSource::OurWriter,
       R"({"kind":"reply","id":7,"ok":true,"value":{"b":1,"a":[2.5,"x"]}})"},
      {std::string(R"({"b":1})"), JsonSource::Elsewhere, R"({"kind":"reply","id":7,"ok":true,"value":{"b":1}})"},
      {std::unexpected(std::string("Not connected")), JsonSource::OurWriter,
       R"({"kind":"reply","id":7,"ok":false,"error":"Not connected"})"},
      // Texts that would end a script or a string if spliced raw.
      {std::unexpected(std::string("a \"quote\"\n</script>);alert(1)//\\")), JsonSource::OurWriter,
       R"({"kind":"reply","id":7,"ok":false,"error":"a \"quote\"\n</script>);alert(1)//\\"})"},
      // A value from elsewhere that is not one JSON text never reaches the script.
      {std::string("1);alert(1"), JsonSource::Elsewhere, R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
      {std::string("{} {}"), JsonSource::Elsewhere, R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
      {std::string(""), JsonSource::Elsewhere, R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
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
      {"hotkeys-updated", std::nullopt, JsonSource::OurWriter, R"({"kind":"event","event":"hotkeys-updated","payload":null})"},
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

TEST(BridgeMessages, InvocationsNeedAnIdAndAName) {
  auto call = parse_invocation(R"({"id":3,"cmd":"place_order","args":{"symbol":"AAPL"}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 3u);
  EXPECT_EQ(call->command, "place_order");
  EXPECT_EQ(call->args, JsonValue::parse(R"({"symbol":"AAPL"})"));

  auto without_args = parse_invocation(R"({"id":4,"cmd":"get_state"})");
  ASSERT_TRUE(without_args.has_value());
  EXPECT_EQ(without_args->args, JsonValue::object());

  for (std::string text : {"", "[]", "{\"cmd\":\"x\"}", "{\"id\":-1,\"cmd\":\"x\"}", "{\"id\":1.5,\"cmd\":\"x\"}",
                           "{\"id\":1,\"cmd\":2}", "{\"id\":1}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_invocation(text).has_value());
  }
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
