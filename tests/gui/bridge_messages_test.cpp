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
    std::string expected;
  };
  const Case cases[] = {
      {std::string("null"), R"({"kind":"reply","id":7,"ok":true,"value":null})"},
      {std::string(R"({"b":1,"a":[2.5,"x"]})"), R"({"kind":"reply","id":7,"ok":true,"value":{"b":1,"a":[2.5,"x"]}})"},
      {std::unexpected(std::string("Not connected")), R"({"kind":"reply","id":7,"ok":false,"error":"Not connected"})"},
      // Texts that would end a script or a string if spliced raw.
      {std::unexpected(std::string("a \"quote\"\n</script>);alert(1)//\\")),
       R"({"kind":"reply","id":7,"ok":false,"error":"a \"quote\"\n</script>);alert(1)//\\"})"},
      // A value that is not one JSON text never reaches the script.
      {std::string("1);alert(1"), R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
      {std::string("{} {}"), R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
      {std::string(""), R"({"kind":"reply","id":7,"ok":false,"error":"invalid reply value"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string message = reply_message(7, c.reply);
    EXPECT_EQ(message, c.expected);
    EXPECT_TRUE(JsonValue::accept(message));
  }
}

TEST(BridgeMessages, EventsCarryTheirPayloadOrNull) {
  EXPECT_EQ(event_message("state-update", std::string(R"({"state":null})")),
            R"({"kind":"event","event":"state-update","payload":{"state":null}})");
  EXPECT_EQ(event_message("hotkeys-updated", std::nullopt), R"({"kind":"event","event":"hotkeys-updated","payload":null})");
  EXPECT_EQ(event_message("x\"y", std::string("]")), R"({"kind":"event","event":"x\"y","payload":null})");
}

TEST(BridgeMessages, TheDeliveryScriptHandsOverEachMessageInOrder) {
  EXPECT_EQ(delivery_script({"{\"a\":1}", "{\"b\":2}"}),
            "window.__orvantixDeliver({\"a\":1});window.__orvantixDeliver({\"b\":2});");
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
