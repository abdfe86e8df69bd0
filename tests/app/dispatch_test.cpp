// The dispatcher: exact names, the version answered on the calling thread, unknown names refused.
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace orvantix::app {
namespace {

// A shell that discards every emit and ignores close requests, so dispatched commands reach no
// window.
class NoShell : public Shell {
 public:
  void emit(std::string_view, std::optional<std::string>, Delivery) override {}
  void close_window() override {}
};

CommandContext context() {
  // Each call builds a fresh GuiState and NoShell, so no test shares state with another.
  return {std::make_shared<GuiState>(std::nullopt), std::make_shared<NoShell>()};
}

TEST(Dispatch, GetVersionAnswersAtOnceOnTheCallingThreadAndIgnoresArguments) {
  std::optional<CommandReply> reply;
  std::thread::id answered_on;
  // The responder records the reply and the thread it ran on; comparing that thread with the
  // test's own shows get_version answers before dispatch_command returns.
  Responder respond = [&](CommandReply r) {
    reply = std::move(r);
    answered_on = std::this_thread::get_id();
  };
  ASSERT_TRUE(dispatch_command(context(), "get_version", core::JsonValue{{"x", 1}}, respond));
  ASSERT_TRUE(reply.has_value());
  // The version comes back as JSON text, so it keeps its surrounding quotes.
  EXPECT_EQ(*reply, CommandReply("\"0.9.119 (a5539283)\""));
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(Dispatch, NamesMatchExactly) {
  // Case, leading or trailing spaces, the empty name and an unlisted name are each refused without
  // the responder being called.
  for (std::string_view name : {"GET_VERSION", "get_version ", " connect", "", "open"}) {
    SCOPED_TRACE(name);
    bool answered = false;
    Responder respond = [&](CommandReply) { answered = true; };
    EXPECT_FALSE(dispatch_command(context(), name, core::JsonValue::object(), respond));
    EXPECT_FALSE(answered);
    EXPECT_TRUE(static_cast<bool>(respond));  // still the caller's to answer
  }
}

// A responder that throws on a pool thread must cost that call alone, not the process.
TEST(Dispatch, AThrowingResponderLeavesTheProcessAndThePoolRunning) {
  Responder throwing = [](CommandReply) { throw std::runtime_error("responder failed"); };
  ASSERT_TRUE(dispatch_command(context(), "disconnect", core::JsonValue::object(), throwing));

  std::promise<CommandReply> answered;
  Responder respond = [&](CommandReply reply) { answered.set_value(std::move(reply)); };
  // A second call on the same dispatcher, answered in time, shows the pool outlived the responder
  // that threw; disconnect answers "null".
  ASSERT_TRUE(dispatch_command(context(), "disconnect", core::JsonValue::object(), respond));
  auto future = answered.get_future();
  // The bounded wait turns a dead pool into a failure rather than a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), CommandReply("null"));
}

}  // namespace
}  // namespace orvantix::app
