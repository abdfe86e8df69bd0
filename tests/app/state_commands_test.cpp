// "get_state" and "close_window" through the dispatcher.
#include <gtest/gtest.h>

#include "tests/app/command_fixture.hpp"

namespace orvantix::app::testing {
namespace {

class StateCommands : public CommandTest {};

TEST_F(StateCommands, BeforeAnyConnectNothingIsKnown) {
  EXPECT_EQ(run("get_state"), CommandReply(R"({"connected":false,"account":null,"seq":0,"state":null})"));
}

TEST_F(StateCommands, ASessionWithoutACurrentAccountYet) {
  core::AppState state = core::new_app_state();
  state.status = "Connecting";
  open_session(state);
  auto reply = run("get_state");
  ASSERT_TRUE(reply) << reply.error();
  auto json = core::JsonValue::parse(*reply);
  EXPECT_EQ(json["connected"], true);
  EXPECT_TRUE(json["account"].is_null());
  EXPECT_EQ(json["state"]["status"], "Connecting");
  EXPECT_EQ(*reply, R"({"connected":true,"account":null,"seq":1,"state":)" + core::to_json(state) + "}")
      << "the state in its page form, keys in order";
}

TEST_F(StateCommands, AfterDisconnectTheLastSnapshotStays) {
  open_session(state_with_account("ACC-1"));
  close_session();
  auto json = core::JsonValue::parse(run("get_state").value());
  EXPECT_EQ(json["connected"], false);
  EXPECT_EQ(json["account"], "ACC-1");
  EXPECT_EQ(json["state"]["current_account"]["id"], "ACC-1");
}

TEST_F(StateCommands, CloseWindowClosesWithoutDisconnecting) {
  open_session(state_with_account("ACC-1"));
  EXPECT_EQ(run("close_window"), CommandReply("null"));
  EXPECT_EQ(shell->close_calls(), 1);
  EXPECT_TRUE(broker->calls().empty()) << "the back end is not told";
}

}  // namespace
}  // namespace orvantix::app::testing
