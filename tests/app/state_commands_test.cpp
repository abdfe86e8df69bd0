// "get_state" and "close_window" through the dispatcher.
#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "app/page_events.hpp"
#include "app/session.hpp"
#include "tests/app/command_fixture.hpp"

namespace orvantix::app::testing {
namespace {

class StateCommands : public CommandTest {};

TEST_F(StateCommands, BeforeAnyConnectNothingIsKnown) {
  EXPECT_EQ(run("get_state"),
            CommandReply(R"({"connected":false,"account":null,"seq":0,"state":null})"));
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
  EXPECT_EQ(*reply,
            R"({"connected":true,"account":null,"seq":1,"state":)" + core::to_json(state) + "}")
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

// A shell that runs a look of the test's at each page event, as the event goes out.
class WatchingShell : public RecordingShell {
 public:
  std::function<void(std::string_view event)> on_emit;

  void emit(std::string_view event, std::optional<std::string> payload_json,
            Delivery delivery) override {
    RecordingShell::emit(event, std::move(payload_json), delivery);
    if (on_emit) on_emit(event);
  }
};

// The page may read the state at any moment of a session's end, also while it is told that the
// session ended: from the start of the end on, the read shows no live session, though a lost
// session keeps its flag until the page was told. The last snapshot still comes with it.
TEST_F(StateCommands, AReadDuringASessionsEndShowsNoLiveSession) {
  struct Case {
    const char* name;
    bool lost;  // a lost stream, which clears the flag only after telling the page
  };
  const Case cases[] = {{"lost", true}, {"disconnect", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto watching = std::make_shared<WatchingShell>();
    context.shell = watching;
    open_session(state_with_account("ACC-1"));
    ASSERT_EQ(core::JsonValue::parse(run("get_state").value())["connected"], true);
    std::optional<core::JsonValue> read_while_told;
    watching->on_emit = [&](std::string_view event) {
      if (event == "connection-status")
        read_while_told = core::JsonValue::parse(run("get_state").value());
    };
    ASSERT_TRUE(end_session(
        context, c.lost ? kStatusConnectionLost : kStatusDisconnected,
        c.lost ? EndCause::stream_lost(gui->session.generation()) : EndCause::disconnect()));
    ASSERT_TRUE(read_while_told.has_value());
    EXPECT_EQ((*read_while_told)["connected"], false);
    EXPECT_EQ((*read_while_told)["account"], "ACC-1");
    EXPECT_EQ(core::JsonValue::parse(run("get_state").value())["connected"], false);
    watching->on_emit = nullptr;
  }
}

TEST_F(StateCommands, CloseWindowClosesWithoutDisconnecting) {
  open_session(state_with_account("ACC-1"));
  EXPECT_EQ(run("close_window"), CommandReply("null"));
  EXPECT_EQ(shell->close_calls(), 1);
  EXPECT_TRUE(broker->calls().empty()) << "the back end is not told";
}

}  // namespace
}  // namespace orvantix::app::testing
