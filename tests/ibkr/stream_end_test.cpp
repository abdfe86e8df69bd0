// Tests of how the IBKR event stream ends: disconnect, a lost gateway, and a page that stopped
// listening.
#include "ibkr/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ibkr/ibkr_fixture.hpp"

namespace orvantix::ibkr {
namespace {

using namespace std::chrono_literals;
namespace msg = fakes::tws_messages;
using fixture::channel_closes;
using fixture::next_event;
using ::testing::HasSubstr;

using fixture::kV;

// The production clocks of the threads, with only the client's own limits shrunk, so these
// tests show the ends happen promptly as shipped.
IbkrSettings shipped_thread_clocks() {
  IbkrSettings settings;
  settings.client = fixture::fast_settings().client;
  return settings;
}

using IbkrStreamEnd = fixture::IbkrTest;

TEST_F(IbkrStreamEnd, DisconnectEndsAllThreadsPromptlyEvenTheBlockedProfitAndLossThread) {
  IbkrSettings settings = shipped_thread_clocks();
  settings.pnl_account_check = 60s;  // blocked on its subscription the whole time
  ASSERT_TRUE(open({}, settings));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start());
  std::this_thread::sleep_for(50ms);  // let every thread reach its wait
  auto begun = std::chrono::steady_clock::now();
  broker().disconnect();
  // Well short of the subscription's 60 s, however busy the machine.
  bool closed = channel_closes(events(), 30000ms);
  auto took = std::chrono::steady_clock::now() - begun;
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed) << "a thread kept its sender after disconnect";
  EXPECT_LT(took, settings.pnl_account_check);  // not woken by its own wait ending
  EXPECT_THAT(printed, HasSubstr("[ibkr] position polling thread exited\n"));
  EXPECT_THAT(printed, HasSubstr("[ibkr] order stream thread exited\n"));
  EXPECT_THAT(printed, HasSubstr("[ibkr] P&L stream thread exited\n"));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("lost")));
}

TEST_F(IbkrStreamEnd, AStreamStartedAfterDisconnectClosesAtOnce) {
  ASSERT_TRUE(open());
  broker().disconnect();
  ASSERT_TRUE(start());
  EXPECT_TRUE(channel_closes(events(), 2000ms));
}

TEST_F(IbkrStreamEnd, LosingTheGatewayClosesTheEventChannelWithinSeconds) {
  struct Case {
    const char* name;
    void (fakes::TwsGateway::*end)();
  } cases[] = {
      {"gateway closes", &fakes::TwsGateway::close_sessions},
      {"gateway resets", &fakes::TwsGateway::reset_sessions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {"DU111"}});
    auto opened = ibkr_connect(fixture::config_for(gateway), shipped_thread_clocks());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto started = std::move(opened->starter)();
    ASSERT_TRUE(started.has_value());
    // The stream is live: an order update arrives.
    gateway.push(msg::open_order({.order_id = 1, .contract = {.con_id = 1, .symbol = "AAPL"}}, kV));
    ASSERT_TRUE(next_event<core::event::Orders>(started->events).has_value());

    ::testing::internal::CaptureStderr();
    (gateway.*c.end)();
    bool closed = channel_closes(started->events, 4000ms);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed) << "the page would keep showing a live session on a dead connection";
    EXPECT_THAT(printed,
                HasSubstr("[ibkr] connection to TWS/Gateway lost: ending the event stream"));
    EXPECT_THAT(printed, HasSubstr("[ibkr] position polling thread exited"));
    EXPECT_THAT(printed, HasSubstr("[ibkr] order stream thread exited"));
    EXPECT_THAT(printed, HasSubstr("[ibkr] P&L stream thread exited"));
    started->thread.join();
    opened->broker->disconnect();
  }
}

// Each of the three thread bodies runs inside this guard; an exception it lets out ends the
// stream as a lost gateway does, never the program.
TEST_F(IbkrStreamEnd, AnExceptionInAThreadBodyEndsTheStreamNotTheProgram) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* printed;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); },
       "[ibkr] order stream thread exited after an error: std::bad_alloc\n"},
      {"no thread",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "[ibkr] order stream thread exited after an error: Resource temporarily unavailable\n"},
      {"not an exception", [] { throw 42; },
       "[ibkr] order stream thread exited after an error: an unknown exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {"DU111"}});
    auto opened = ibkr_connect(fixture::config_for(gateway), fixture::fast_settings());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto started = std::move(opened->starter)();
    ASSERT_TRUE(started.has_value());
    auto broker = std::static_pointer_cast<IbkrBroker>(opened->broker);
    ::testing::internal::CaptureStderr();
    run_thread_body("order stream", broker, c.body);
    bool closed = channel_closes(started->events, 4000ms);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(printed, HasSubstr(c.printed));
    EXPECT_TRUE(closed) << "the stream went on after a thread failed";
    EXPECT_THAT(printed, HasSubstr("[ibkr] position polling thread exited"));
    EXPECT_THAT(printed, HasSubstr("[ibkr] P&L stream thread exited"));
    EXPECT_FALSE(ibkr_client(*broker).value()->connected());
    started->thread.join();
    opened->broker->disconnect();
  }
}

TEST_F(IbkrStreamEnd, WhenNobodyListensTheThreadsEndAtTheirNextSend) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(start());
  int req_id = pnl_request_id();
  core::StreamThread poll = std::move(stream_->thread);
  stream_.reset();  // the event pump has ended
  gateway_.push(msg::open_order({.order_id = 1, .contract = {.con_id = 1, .symbol = "AAPL"}}, kV));
  gateway_.push(msg::pnl(req_id, 1, 1, 1, kV));
  poll.join();
  // Every thread has let go of the broker; only the command layer's reference is left.
  EXPECT_TRUE(fixture::eventually([&] { return opened_.broker.use_count() == 1; }))
      << "a thread still runs: " << opened_.broker.use_count();
}

}  // namespace
}  // namespace orvantix::ibkr
