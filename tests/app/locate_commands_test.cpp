// The short-locate commands: the destinations from the snapshot, and the three requests with
// the upper-cased symbol and the back end's texts unchanged.
#include <gtest/gtest.h>

#include "tests/app/command_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using core::JsonValue;

// The shared command fixture under this suite's own name.
class LocateCommands : public CommandTest {};

TEST_F(LocateCommands, DestinationsComeFromTheSnapshotOnly) {
  // Before any session the snapshot holds no destinations, and the reply is an empty JSON array.
  EXPECT_EQ(run("get_short_locate_destinations"), CommandReply("[]"));
  core::AppState state = state_with_account("ACC-1");
  state.short_locate_destinations = {"LOCATE-B", "LOCATE-A"};
  open_session(state);
  // close_session keeps the snapshot, so the destinations are still served afterwards. They come
  // back in the snapshot's order, B before A, with no sorting.
  close_session();
  EXPECT_EQ(run("get_short_locate_destinations"), CommandReply(R"(["LOCATE-B","LOCATE-A"])"));
  // The destinations are answered from the snapshot alone, without asking the back end.
  EXPECT_TRUE(broker->calls().empty());
}

TEST_F(LocateCommands, RequestsGoOutAsReceivedButTheSymbolInCapitals) {
  open_session(state_with_account("ACC-1"));
  // A negative quantity and an empty destination are passed on with no range checks. Only the
  // symbol is upper-cased; the destination "locate-a" reaches the back end in small letters.
  EXPECT_EQ(run("request_short_locate",
                {{"symbol", "gme"}, {"quantity", -5}, {"destination", "locate-a"}}),
            CommandReply("null"));
  EXPECT_EQ(run("request_short_locate", {{"symbol", "amc"}, {"quantity", 0}, {"destination", ""}}),
            CommandReply("null"));
  EXPECT_EQ(run("accept_short_locate", {{"locateId", "L-1"}}), CommandReply("null"));
  EXPECT_EQ(run("decline_short_locate", {{"locateId", "L-2"}}), CommandReply("null"));
  // Each command maps to one broker call with its arguments as strings in the order received, with
  // quantity -5 sent as "-5".
  EXPECT_EQ(broker->calls(), (std::vector<BrokerCall>{
                                 {"request_short_locate", {"GME", "-5", "locate-a"}},
                                 {"request_short_locate", {"AMC", "0", ""}},
                                 {"accept_short_locate", {"L-1"}},
                                 {"decline_short_locate", {"L-2"}},
                             }));
}

TEST_F(LocateCommands, AQuantityThatIsNoIntegerStopsBeforeTheBody) {
  open_session(state_with_account("ACC-1"));
  // 100.0 is refused like 100.5, the string "100", true and null, so the quantity must be a JSON
  // integer and not merely a number of whole value.
  for (JsonValue quantity :
       {JsonValue(100.5), JsonValue(100.0), JsonValue("100"), JsonValue(true), JsonValue()}) {
    SCOPED_TRACE(quantity.dump());
    auto reply = run("request_short_locate",
                     {{"symbol", "GME"}, {"quantity", quantity}, {"destination", "A"}});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(
        reply.error().starts_with("invalid args `quantity` for command `request_short_locate`"))
        << reply.error();
  }
  // Each refusal comes from argument parsing, before any broker call is made.
  EXPECT_TRUE(broker->calls().empty());
}

TEST_F(LocateCommands, WithoutASessionAndTheBackEndsRefusals) {
  const std::pair<const char*, JsonValue> requests[] = {
      {"request_short_locate", {{"symbol", "GME"}, {"quantity", 100}, {"destination", "A"}}},
      {"accept_short_locate", {{"locateId", "L-1"}}},
      {"decline_short_locate", {{"locateId", "L-1"}}},
  };
  for (const auto& [name, args] : requests) {
    SCOPED_TRACE(name);
    // Without a session each of the three commands answers "Not connected" before its arguments
    // reach any back end.
    EXPECT_EQ(run(name, args), refused("Not connected"));
  }
  open_session(state_with_account("ACC-1"));
  // One refusing script is shared by all three calls. The reply prefixes the back end's text with
  // "HTTP error: " and leaves the text itself unchanged.
  auto refuse = [](const BrokerCall&) -> core::BrokerResult<void> {
    return std::unexpected(core::BrokerError::http("Short locate not supported"));
  };
  broker->script([&](ScriptedBroker::Script& s) {
    s.request_short_locate = refuse;
    s.accept_short_locate = refuse;
    s.decline_short_locate = refuse;
  });
  for (const auto& [name, args] : requests) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(name, args), refused("HTTP error: Short locate not supported"));
  }
}

}  // namespace
}  // namespace orvantix::app::testing
