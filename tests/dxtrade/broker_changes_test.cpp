// The calls that change something at the broker, when the server goes quiet or drops them:
// each reaches the server at most once, and its text says what is known of its fate.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "dxtrade/broker.hpp"
#include "tests/dxtrade/debug_lines.hpp"
#include "tests/dxtrade/fake_session.hpp"
#include "tests/fakes/silent_listener.hpp"

namespace orvantix::dxtrade {
namespace {

using namespace std::chrono_literals;
using fakes::DxTradeServer;
using fakes::HttpAnswer;
using testing_support::broker_at;
using testing_support::broker_on;
using testing_support::debug_lines_of;
using testing_support::SessionSetup;

// Limits shrunk so a call the server holds ends quickly; still room for a loaded machine to
// connect and send first. The order's pre-check keeps its own: it is answered, and a loaded
// machine may take longer than the held call's limit over a whole round trip.
SessionSetup short_limits() {
  SessionSetup setup;
  setup.clocks.order_limit = 500ms;
  setup.clocks.request_limit = 500ms;
  return setup;
}

// Every limit shrunk, the pre-check's too: where nothing answers any call, no answer can come
// too late for its limit.
SessionSetup nothing_answers_limits() {
  SessionSetup setup = short_limits();
  setup.clocks.precheck_limit = 500ms;
  return setup;
}

struct Change {
  const char* name;
  std::string method;
  std::string target;  // path and query as the call sends them
  std::function<core::BrokerResult<void>(DxTradeBroker&)> call;
  std::string not_sent;
  std::string may_have_happened;
  // The display of a refusal with status 307 and an empty body; {url} is the call's URL.
  std::string refused_307;
  // The answer's body is the call's result; the others read none on success.
  bool reads_answer = true;

  std::string path() const { return target.substr(0, target.find('?')); }
};

template <class T>
core::BrokerResult<void> outcome(const core::BrokerResult<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"order", "POST", "/api/orders/single",
       [](DxTradeBroker& b) {
         return outcome(b.place_order({"AAPL", "BUY", "LIMIT", 1, 190.1, "DAY", {}, {}}));
       },
       "the order was not sent", "the order may have been placed",
       "HTTP error: HTTP 307 from {url}: "},
      {"cancel", "DELETE", "/api/orders/cancel?accountId=ACC-1&orderChainId=chain-7",
       [](DxTradeBroker& b) { return outcome(b.cancel_order("ACC-1", "chain-7")); },
       "the cancel was not sent", "the cancel may have gone through",
       "HTTP error: HTTP 307 from {url}: "},
      {"close", "POST", "/api/positions/close",
       [](DxTradeBroker& b) { return outcome(b.close_position("PC-9", "AAPL")); },
       "the close was not sent", "the position may have been closed",
       "HTTP error: HTTP 307 from {url}: "},
      {"locate request", "POST", "/api/shortlocate/issue?accountId=ACC-1&symbol=GME&quantity=100",
       [](DxTradeBroker& b) { return b.request_short_locate("GME", 100, "LOCA"); },
       "the locate request was not sent", "the locate may have been requested",
       "HTTP error: Short locate issue failed: {url}: status code 307", false},
      {"locate accept", "POST", "/api/shortlocate/accept?accountId=ACC-1&shortLocateOrderId=L-1",
       [](DxTradeBroker& b) { return b.accept_short_locate("L-1"); }, "the acceptance was not sent",
       "the locate may have been accepted",
       "HTTP error: Short locate accept failed: {url}: status code 307", false},
      {"locate decline", "POST", "/api/shortlocate/decline?accountId=ACC-1&locateId=L-1",
       [](DxTradeBroker& b) { return b.decline_short_locate("L-1"); }, "the decline was not sent",
       "the locate may have been declined",
       "HTTP error: Short locate decline failed: {url}: status code 307", false},
      {"account switch", "POST", "/api/accounts/switch?accountId=ACC-2",
       [](DxTradeBroker& b) { return b.switch_account("ACC-2"); }, "the switch was not sent",
       "the account may have been switched", "HTTP error: HTTP 307 from {url}: ", false},
  };
  return all;
}

// The server every case starts from: a pre-check and a look-up that answer.
void route_the_rest(DxTradeServer& server) {
  server.route("POST", "/api/prospectiveMetrics/orders/single",
               HttpAnswer::json(R"({"margin":1})"));
  server.route("GET", "/api/suggest", HttpAnswer::json(R"({"suggests":[]})"));
}

core::BrokerResult<void> run(const Change& change, DxTradeBroker& broker) {
  core::BrokerResult<void> result;
  debug_lines_of([&] { result = change.call(broker); });  // the order's lines are always written
  return result;
}

TEST(BrokerChanges, ALostConnectionLeavesTheFateUnknownAndNothingIsSentAgain) {
  struct Loss {
    const char* name;
    HttpAnswer answer;
    bool held;
  };
  const Loss losses[] = {
      {"closed after the request was read", HttpAnswer::closed(), false},
      {"reset after the request was read", HttpAnswer::reset(), false},
      {"held past the call's limit", HttpAnswer::held(), true},
  };
  for (const auto& change : changes()) {
    for (const auto& loss : losses) {
      SCOPED_TRACE(std::string(change.name) + ", " + loss.name);
      DxTradeServer server;
      route_the_rest(server);
      // Were the call sent again, the second one would be taken.
      server.route_sequence(change.method, change.path(), {loss.answer, HttpAnswer::json("{}")});
      // Only a held call waits for its limit; the others keep the real ones.
      auto broker = broker_on(server, loss.held ? short_limits() : SessionSetup{});
      // A look-up first leaves an idle connection in the pool, as in a session.
      ASSERT_TRUE(broker->search_symbol("AAPL"));

      auto result = run(change, *broker);
      ASSERT_FALSE(result);
      EXPECT_EQ(server.requests_to(change.path()).size(), 1u);
      const std::string display = result.error().display();
      EXPECT_TRUE(display.starts_with(
          "HTTP error: No answer from the server: " + change.may_have_happened + " ("))
          << display;
      EXPECT_TRUE(result.error().fate_unknown());
    }
  }
}

// The server took the call and its answer broke off halfway: what it said is lost, the call is not.
TEST(BrokerChanges, AnAnswerCutOffLeavesTheFateUnknownAndNothingIsSentAgain) {
  for (const auto& change : changes()) {
    SCOPED_TRACE(change.name);
    DxTradeServer server;
    route_the_rest(server);
    server.route_sequence(
        change.method, change.path(),
        {HttpAnswer::cut_off(R"({"orderId":"42","status":"accepted"})"), HttpAnswer::json("{}")});
    auto broker = broker_on(server);
    ASSERT_TRUE(broker->search_symbol("AAPL"));

    auto result = run(change, *broker);
    EXPECT_EQ(server.requests_to(change.path()).size(), 1u);
    if (!change.reads_answer) {
      EXPECT_TRUE(result) << result.error().display();
      continue;
    }
    ASSERT_FALSE(result);
    const std::string display = result.error().display();
    EXPECT_TRUE(display.starts_with(
        "HTTP error: The server's answer could not be read: " + change.may_have_happened +
        " (error reading response body from " + server.base_url() + change.target))
        << display;
    EXPECT_TRUE(result.error().fate_unknown());
  }
}

// A gateway in front of the server answered for it: one that got no valid answer from the
// server (502) or tired of waiting for one (504) cannot say whether the server took the call.
// Any other error status is the server's own refusal.
TEST(BrokerChanges, AGatewayAnsweringForTheServerLeavesTheFateUnknown) {
  struct Answer {
    unsigned status;
    bool fate_unknown;
  };
  const Answer answers[] = {{502, true}, {504, true}, {503, false}, {500, false}};
  for (const auto& change : changes()) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(change.name) + ", status " + std::to_string(answer.status));
      DxTradeServer server;
      route_the_rest(server);
      server.route_sequence(change.method, change.path(),
                            {HttpAnswer::text("upstream", answer.status), HttpAnswer::json("{}")});
      auto broker = broker_on(server);
      auto result = run(change, *broker);
      ASSERT_FALSE(result);
      EXPECT_EQ(server.requests_to(change.path()).size(), 1u);
      EXPECT_EQ(result.error().fate_unknown(), answer.fate_unknown) << result.error().display();
      if (answer.fate_unknown) {
        EXPECT_EQ(result.error().display(),
                  "HTTP error: No answer from the server: " + change.may_have_happened + " (" +
                      server.base_url() + change.target + ": status code " +
                      std::to_string(answer.status) + ")");
      }
    }
  }
}

TEST(BrokerChanges, ACallThatNeverWentOutIsNotSent) {
  for (const auto& change : changes()) {
    SCOPED_TRACE(change.name);
    {
      SCOPED_TRACE("nobody listens");
      auto broker = broker_at("http://127.0.0.1:1", {}, nothing_answers_limits());
      auto result = run(change, *broker);
      ASSERT_FALSE(result);
      const std::string display = result.error().display();
      EXPECT_TRUE(
          display.starts_with("HTTP error: No connection to the server: " + change.not_sent +
                              " (request to http://127.0.0.1:1" + change.target + " failed: "))
          << display;
      EXPECT_FALSE(result.error().fate_unknown());
    }
    {
      SCOPED_TRACE("the connect never completes");
      fakes::SilentListener silent;
      auto broker = broker_at(silent.base_url(), {}, nothing_answers_limits());
      auto result = run(change, *broker);
      ASSERT_FALSE(result);
      // An order's pre-check waits for the connect first, and stops the order.
      const std::string expected =
          change.path() == "/api/orders/single"
              ? "HTTP error: No answer from the server; the order was not sent"
              : "HTTP error: No connection to the server: " + change.not_sent + " (";
      EXPECT_TRUE(result.error().display().starts_with(expected)) << result.error().display();
      EXPECT_FALSE(result.error().fate_unknown());
    }
  }
}

TEST(BrokerChanges, ARedirectThatWouldSendTheCallAgainIsARefusal) {
  for (const auto& change : changes()) {
    SCOPED_TRACE(change.name);
    DxTradeServer server;
    route_the_rest(server);
    server.route(change.method, change.path(), HttpAnswer::redirect(307, "/api/elsewhere"));
    server.route(change.method, "/api/elsewhere", HttpAnswer::json("{}"));
    auto broker = broker_on(server);
    auto result = run(change, *broker);
    ASSERT_FALSE(result);
    std::string expected = change.refused_307;
    expected.replace(expected.find("{url}"), 5, server.base_url() + change.target);
    EXPECT_EQ(result.error().display(), expected);
    EXPECT_FALSE(result.error().fate_unknown());
    EXPECT_EQ(server.requests_to(change.path()).size(), 1u);
    EXPECT_TRUE(server.requests_to("/api/elsewhere").empty());
  }
}

TEST(BrokerChanges, AnAccountSwitchWithoutAnswerKeepsTheAccount) {
  DxTradeServer server;
  server.route("POST", "/api/accounts/switch", HttpAnswer::closed());
  auto broker = broker_on(server);
  ASSERT_FALSE(broker->switch_account("ACC-2"));
  EXPECT_EQ(broker->active_account(), "ACC-1");
}

// ---- The pre-check of an order ------------------------------------------------------------------

TEST(OrderPreCheck, OnlyAPreCheckWithoutAnswerInTimeStopsTheOrder) {
  struct Case {
    const char* name;
    HttpAnswer precheck;
    bool order_sent;  // the pre-check keeps its real limit then
  };
  const Case cases[] = {
      {"held", HttpAnswer::held(), false},
      {"answered late", HttpAnswer::json("{}").delayed(10s), false},
      // An answer, even a refusal, lets the order go; so does a pre-check cut off at once.
      {"refused", HttpAnswer::text("no margin", 500), true},
      {"closed", HttpAnswer::closed(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    server.route("POST", "/api/prospectiveMetrics/orders/single", c.precheck);
    server.route("POST", "/api/orders/single", HttpAnswer::json(R"({"orderId":"9"})"));
    auto broker = broker_on(server, c.order_sent ? SessionSetup{} : nothing_answers_limits());
    core::BrokerResult<core::PlacedOrder> answer;
    auto lines = debug_lines_of([&] {
      answer = broker->place_order({"AAPL", "BUY", "MARKET", 1, {}, "DAY", {}, {}});
    });
    EXPECT_EQ(server.requests_to("/api/orders/single").size(), c.order_sent ? 1u : 0u);
    if (c.order_sent) {
      EXPECT_TRUE(answer) << answer.error().display();
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(),
              "HTTP error: No answer from the server; the order was not sent");
    EXPECT_FALSE(answer.error().fate_unknown());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with("[order] pre-check failed (order not sent): request to " +
                                     server.base_url() +
                                     "/api/prospectiveMetrics/orders/single failed: "))
        << lines[2];
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
