// The trading commands end to end: dispatch_command over a real session, against the fake
// DXtrade server and the fake TWS gateway on loopback.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/app/command_fixture.hpp"
#include "tests/app/session_fixture.hpp"
#include "tests/dxtrade/fast_clocks.hpp"
#include "tests/dxtrade/stream_frames.hpp"
#include "tests/fakes/dxtrade_server.hpp"
#include "tests/fakes/tws_gateway.hpp"

namespace orvantix::app::testing {
namespace {

using namespace std::chrono_literals;
using core::JsonValue;
using fakes::HttpAnswer;
namespace frames = dxtrade::test_frames;

// Ends the session the test opened, so its pump and the back end's threads go before the fakes.
class SessionCommandsTest : public ::testing::Test {
 protected:
  // Shared settings and the credential store are wired into the context before any test opens a
  // session; the gui stays empty until open().
  SessionCommandsTest() {
    settings->pump_receive_timeout = 50ms;
    // A fixed journal path. start_journal hands it to the RecordingJournal, whose messages the
    // TWS-entered order test reads back.
    settings->journal_path = [] { return std::filesystem::path("/journal/orders.db"); };
    // Captures `this`, so the lambda is valid only while the fixture lives, which covers the whole
    // session it starts.
    settings->start_journal = [this](const std::filesystem::path& path) {
      return journal.start(path);
    };
    context.settings = settings;
    context.credentials = store;
  }
  ~SessionCommandsTest() override {
    // Disconnects only when open() created a gui. The reply is discarded because a test may
    // already have ended the session itself.
    if (context.gui) (void)invoke(context, "disconnect");
  }

  // Replaces the gui with one built from `config`, then connects. An ASSERT in a void helper only
  // returns from the helper, so callers wrap open() in ASSERT_NO_FATAL_FAILURE to stop the test as
  // well.
  void open(core::Config config) {
    context.gui = std::make_shared<GuiState>(std::move(config));
    // A successful connect answers JSON null, as every void command does.
    ASSERT_EQ(invoke(context, "connect"), CommandReply("null"));
  }
  CommandReply run(std::string_view name, JsonValue args = JsonValue::object()) {
    return invoke(context, name, std::move(args));
  }
  // Waits until the snapshot satisfies `done`.
  bool snapshot(const std::function<bool(const core::AppState&)>& done) {
    // eventually() polls until the check holds or gives up. An empty snapshot, as before the first
    // update, counts as not done yet.
    return eventually([&] {
      auto state = context.gui->app_state.get();
      return state && done(*state);
    });
  }

  std::shared_ptr<SessionSettings> settings = std::make_shared<SessionSettings>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<core::MemoryCredentialStore> store =
      std::make_shared<core::MemoryCredentialStore>();
  // Collects the journal's messages in memory; start_journal in the constructor hands the path to
  // it.
  RecordingJournal journal;
  // Only the shell is set here; settings and credentials are set in the constructor body, and the
  // gui in open().
  CommandContext context{.shell = shell};
};

// ---- DXtrade ----------------------------------------------------------------------------------

constexpr const char* kStartPage =
    R"(<html><head><meta name="csrf" content="tok-1"></head></html>)";

// Wraps one typed envelope in a stream frame. An empty account is passed on as given, as used for
// envelopes that name no account.
std::string fast_stream_envelope(std::string_view type, std::string_view body,
                                 std::string_view account = {}) {
  return frames::frame(fakes::envelope(type, body, account));
}

class DxTradeCommands : public SessionCommandsTest {
 protected:
  // Order matters. Credentials and routes must exist before open() logs in, and the stream script
  // is queued before connect, so the handshake and the first burst are there when the session
  // subscribes.
  void SetUp() override {
    // Login reads these through settings->dxtrade.credentials, which points at this store.
    store->write("username", "trader");
    store->write("password", "pw");
    // The start page carries the csrf token and the first session cookie; login then adds DXAUTH.
    server.route("GET", "/", HttpAnswer::text(kStartPage).set_cookie("JSESSIONID=start; Path=/"));
    server.route(
        "POST", "/api/auth/login",
        HttpAnswer::json(R"({"loginInfoTO":{"successful":true}})").set_cookie("DXAUTH=in; Path=/"));
    server.route("POST", "/api/accounts/switch", HttpAnswer::text(""));
    server.route("PUT", "/api/userSettings", HttpAnswer::json("{}"));
    server.route("POST", "/api/orders/historyToOrders", HttpAnswer::json("{}"));
    server.route("POST", "/api/prospectiveMetrics/orders/single", HttpAnswer::json("{}"));
    server.route("POST", "/api/orders/single", HttpAnswer::json(R"({"orderId":"777"})"));
    server.route("DELETE", "/api/orders/cancel", HttpAnswer::json(R"({"cancelled":true})"));
    server.route("POST", "/api/shortlocate/issue", HttpAnswer::json("{}"));
    server.route("POST", "/api/shortlocate/accept", HttpAnswer::json("{}"));
    // Decline answers 500, so the ShortLocates test sees a failed decline.
    server.route("POST", "/api/shortlocate/decline", HttpAnswer::text("locate gone", 500));
    // L1 is built with false, and it is the account switch_account later refuses as live; A1 and
    // A2 may be switched to.
    const std::vector<frames::AccountSpec> accounts = {{"A1"}, {"A2"}, {"L1", false}};
    // One stream connection: the handshake, then a single burst with the account list, A1's routes
    // and its user settings.
    server.stream().add_script({{
        fakes::StreamStep::text(fakes::handshake_frame(frames::kTrackingA)),
        fakes::StreamStep::text(fakes::burst_frame(
            {frames::accounts({"A1"}, accounts), frames::routes("A1", "ARCA"),
             frames::user_settings(dxtrade::stock_route_setting("A1"), "ARCA")})),
    }});

    settings->dxtrade.credentials = store.get();
    // Fast clocks shorten the back end's timers so that waits in these tests stay short.
    settings->dxtrade.clocks = dxtrade::testing::fast_clocks();

    core::Config config;
    config.broker.base_url = server.base_url() + "/";
    config.account.id = "A1";
    ASSERT_NO_FATAL_FAILURE(open(config));

    // The stream then brings the instrument, the position and the locate destinations.
    ASSERT_TRUE(server.stream().push(fast_stream_envelope(
        "INSTRUMENTS",
        R"([{"id":1001,"symbol":"AAPL","additionalFields":{"EASY_TO_BORROW":"false"}}])")));
    // The long position of 10 AAPL in A1, under position code P1. Half of it is 5, the quantity
    // every half close below expects.
    ASSERT_TRUE(server.stream().push(fast_stream_envelope(
        "POSITIONS",
        R"([{"accountId":"A1","positionKey":{"instrumentId":1001,"positionCode":"P1"},"quantity":10,"symbol":"AAPL"}])",
        "A1")));
    // Two destinations, returned by get_short_locate_destinations in this order.
    ASSERT_TRUE(server.stream().push(frames::frame(frames::locate_destinations({"LOCA", "LOCB"}))));
    // Commands read the snapshot, so setup waits until all three pushes have landed in it.
    ASSERT_TRUE(snapshot([](const core::AppState& s) {
      return !s.positions.empty() && !s.instruments.empty() && !s.short_locate_destinations.empty();
    }));
    // Cleared so that every request count in a test covers only what that test sent.
    server.clear_requests();  // the open's own requests
  }

  // The one request to `path`, its body parsed.
  JsonValue only_body(std::string_view path) {
    // Expects exactly one request and parses the last. With none it yields an empty JsonValue, so
    // the caller's field checks fail instead of the test crashing.
    auto requests = server.requests_to(path);
    EXPECT_EQ(requests.size(), 1u) << path;
    return requests.empty() ? JsonValue() : JsonValue::parse(requests.back().body);
  }

  fakes::DxTradeServer server;
};

// Requests refused by the back end's checks go nowhere. The accepted half close sells 5 of the 10
// as a CLOSING market order on AAPL's instrument id.
TEST_F(DxTradeCommands, OrdersCancelAndClose) {
  // The back end's refusal comes through unchanged, and nothing is sent.
  EXPECT_EQ(run("place_order", {{"symbol", "AAPL"},
                                {"side", "buy"},
                                {"orderType", "MARKET"},
                                {"quantity", 1},
                                {"tif", "DAY"}}),
            refused(R"(HTTP error: Order not sent: side must be "BUY" or "SELL", not "buy")"));
  // A price of 0 is refused rather than read as no price; only an absent price makes a close a
  // market order.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 0.5}, {"price", 0}}),
            refused("HTTP error: Order not sent: limit price must be a number above 0, not 0"));
  EXPECT_TRUE(server.requests_to("/api/orders/single").empty());

  // With no price the close goes at MARKET for the DAY, and fraction 0.5 of 10 gives -5, the sign
  // marking a sell.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 0.5}}),
            text_answer(R"({"orderId":"777"})"));
  JsonValue close = only_body("/api/orders/single");
  EXPECT_EQ(close["orderType"], "MARKET");
  EXPECT_EQ(close["orderSide"], "SELL");
  EXPECT_EQ(close["quantity"], -5);
  EXPECT_EQ(close["timeInForce"], "DAY");
  EXPECT_EQ(close["legs"][0]["positionEffect"], "CLOSING");
  EXPECT_EQ(close["legs"][0]["symbol"], "AAPL");
  EXPECT_EQ(close["legs"][0]["instrumentId"], 1001);

  // An order of the trader's own goes as asked, whatever closes are on their way.
  server.clear_requests();
  // A sell of 25 exceeds the long 10, yet it goes out as asked at -25 and is still marked CLOSING.
  EXPECT_EQ(run("place_order", {{"symbol", "aapl"},
                                {"side", "SELL"},
                                {"orderType", "LIMIT"},
                                {"quantity", 25},
                                {"price", 190.5},
                                {"tif", "DAY"}}),
            text_answer(R"({"orderId":"777"})"));
  JsonValue order = only_body("/api/orders/single");
  EXPECT_EQ(order["accountId"], "A1");
  EXPECT_EQ(order["quantity"], -25);
  EXPECT_EQ(order["limitPrice"], 190.5);
  EXPECT_EQ(order["legs"][0]["positionEffect"], "CLOSING") << "a sell against the long position";
  EXPECT_EQ(order["legs"][0]["instrumentId"], 1001);
  EXPECT_EQ(order["legs"][0]["symbol"], "aapl") << "the symbol as the page sent it";

  // The cancel is a DELETE carrying accountId and orderChainId in the query; both parameters are
  // checked by substring, so their order does not matter.
  EXPECT_EQ(run("cancel_order", {{"orderChainId", "C-9"}}), text_answer(R"({"cancelled":true})"));
  auto cancels = server.requests_to("/api/orders/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].method, "DELETE");
  EXPECT_NE(cancels[0].query().find("accountId=A1"), std::string::npos) << cancels[0].query();
  EXPECT_NE(cancels[0].query().find("orderChainId=C-9"), std::string::npos) << cancels[0].query();

  // AAPL is known locally with EASY_TO_BORROW false, which the answer renders as borrow_status HTB
  // with an empty description.
  auto search = run("search_symbol", {{"query", "aap"}});
  EXPECT_EQ(search, CommandReply(R"({"symbol":"AAPL","description":"","borrow_status":"HTB"})"));
}

// A DXtrade closing order as the stream reports it.
std::string closing_report(std::string_view id, std::string_view status) {
  // orderId and orderChainId are both `id`, and the quantity of -5 matches one half close. Braces
  // are doubled because fmt treats single ones as fields.
  return fmt::format(
      R"({{"orderId":"{0}","orderChainId":"{0}","version":1,"type":"MARKET","status":"{1}","quantity":-5,)"
      R"("instruments":{{"AAPL":{{"id":1001}}}},"legs":[{{"instrument":"AAPL","positionEffect":"CLOSING","quantity":5}}]}})",
      id, status);
}

// Two half closes cover the 10-share position. Any further AAPL close, by symbol or by position
// code, is refused before it is sent.
TEST_F(DxTradeCommands, OverlappingClosesSendNoMoreThanThePosition) {
  // Each answer names the order it made, as the stream reports it.
  server.route_sequence(
      "POST", "/api/orders/single",
      {HttpAnswer::json(R"({"orderId":"901"})"), HttpAnswer::json(R"({"orderId":"902"})"),
       HttpAnswer::json(R"({"orderId":"903"})")});
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}),
            text_answer(R"({"orderId":"901"})"));
  // A full close while half is on its way closes only the remaining 5, not 10.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            text_answer(R"({"orderId":"902"})"))
      << "the other half";
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            refused("A close of AAPL is already on its way"));
  // close_position is held back by the same count as close_symbol_position, so no request reaches
  // /api/positions/close.
  EXPECT_EQ(run("close_position", {{"positionCode", "P1"}, {"symbol", "AAPL"}}),
            refused("A close of AAPL is already on its way"));
  auto sent = server.requests_to("/api/orders/single");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) EXPECT_EQ(JsonValue::parse(request.body)["quantity"], -5);
  EXPECT_TRUE(server.requests_to("/api/positions/close").empty());

  // The stream reports both: they are the orders already counted, not two more.
  ASSERT_TRUE(server.stream().push(fast_stream_envelope(
      "ORDERS",
      "[" + closing_report("901", "WORKING") + "," + closing_report("902", "WORKING") + "]",
      "A1")));
  // When the stream lists 901 and 902, they are matched to the closes already counted, so the
  // total on its way stays at 10.
  ASSERT_TRUE(snapshot([](const core::AppState& s) { return s.orders.size() == 2; }));
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            refused("A close of AAPL is already on its way"));

  // One is cancelled: its half may be closed again, and no more.
  ASSERT_TRUE(server.stream().push(
      fast_stream_envelope("ORDERS", "[" + closing_report("902", "CANCELLED") + "]", "A1")));
  // A cancelled order no longer counts, which frees its 5 shares. The next full close therefore
  // sends exactly 5 and gets 903 from the sequence.
  ASSERT_TRUE(snapshot([](const core::AppState& s) {
    return s.orders.size() == 1 && s.orders[0].status == "CANCELLED";
  }));
  server.clear_requests();
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            text_answer(R"({"orderId":"903"})"));
  EXPECT_EQ(only_body("/api/orders/single")["quantity"], -5);
}

// A close through the position endpoint also counts as on its way, blocking both kinds of close
// after it.
TEST_F(DxTradeCommands, ClosePositionOnceThenNothingMore) {
  server.route("POST", "/api/positions/close", HttpAnswer::json("{}"));
  EXPECT_EQ(run("close_position", {{"positionCode", "P1"}, {"symbol", "AAPL"}}), text_answer("{}"));
  EXPECT_EQ(run("close_position", {{"positionCode", "P1"}, {"symbol", "AAPL"}}),
            refused("A close of AAPL is already on its way"));
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}),
            refused("A close of AAPL is already on its way"));
  EXPECT_EQ(server.requests_to("/api/positions/close").size(), 1u);
  EXPECT_TRUE(server.requests_to("/api/orders/single").empty());
}

// A live account is blocked locally before any request. A paper one is switched, and the page is
// told at once, before the stream confirms.
TEST_F(DxTradeCommands, SwitchAccount) {
  EXPECT_EQ(run("switch_account", {{"accountId", "L1"}}),
            refused("Blocked: L1 is a live account (enable Allow Live Accounts in config)"));
  EXPECT_TRUE(server.requests_to("/api/accounts/switch").empty());

  shell->clear();
  EXPECT_EQ(run("switch_account", {{"accountId", "A2"}}), CommandReply("null"));
  auto switches = server.requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].query(), "accountId=A2");
  auto status = shell->events("connection-status");
  ASSERT_FALSE(status.empty());
  // The first connection-status after the switch names A2 as connected.
  EXPECT_EQ(status.front().json(),
            (JsonValue{{"connected", true}, {"account", "A2"}, {"status", "Connected"}}));

  // The server confirms on the stream; the new account's position follows.
  ASSERT_TRUE(
      server.stream().push(fast_stream_envelope("ACCOUNT_SWITCHED", R"({"accountId":"A2"})")));
  ASSERT_TRUE(server.stream().push(fast_stream_envelope(
      "POSITIONS", R"([{"accountId":"A2","quantity":3,"symbol":"MSFT"}])", "A2")));
  // The snapshot follows the stream: A2 becomes current and holds a single position, MSFT.
  EXPECT_TRUE(snapshot([](const core::AppState& s) {
    return core::current_account_id(s) == "A2" && s.positions.size() == 1 &&
           s.positions[0].symbol == "MSFT";
  })) << core::to_json(*context.gui->app_state.get());
  // Orders now go out for the new account.
  ASSERT_EQ(run("place_order", {{"symbol", "MSFT"},
                                {"side", "BUY"},
                                {"orderType", "MARKET"},
                                {"quantity", 1},
                                {"tif", "DAY"}}),
            text_answer(R"({"orderId":"777"})"));
  // Once the snapshot has switched, orders carry A2 as their account.
  EXPECT_EQ(only_body("/api/orders/single")["accountId"], "A2");
}

TEST_F(DxTradeCommands, ShortLocates) {
  // The destinations come from the snapshot that the stream filled during setup.
  EXPECT_EQ(run("get_short_locate_destinations"), CommandReply(R"(["LOCA","LOCB"])"));
  EXPECT_EQ(
      run("request_short_locate", {{"symbol", "gme"}, {"quantity", 100}, {"destination", "LOCA"}}),
      CommandReply("null"));
  auto issues = server.requests_to("/api/shortlocate/issue");
  ASSERT_EQ(issues.size(), 1u);
  // The symbol is sent upper-cased, so gme goes out as GME.
  EXPECT_NE(issues[0].query().find("symbol=GME"), std::string::npos) << issues[0].query();
  EXPECT_NE(issues[0].query().find("quantity=100"), std::string::npos) << issues[0].query();

  EXPECT_EQ(run("accept_short_locate", {{"locateId", "L-7"}}), CommandReply("null"));
  auto accepts = server.requests_to("/api/shortlocate/accept");
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_NE(accepts[0].query().find("shortLocateOrderId=L-7"), std::string::npos)
      << accepts[0].query();

  // The decline's 500 comes back as an HTTP error, and the single request shows it was not tried
  // again.
  auto declined = run("decline_short_locate", {{"locateId", "L-7"}});
  ASSERT_FALSE(declined);
  EXPECT_TRUE(declined.error().starts_with("HTTP error: Short locate decline failed: "))
      << declined.error();
  EXPECT_EQ(server.requests_to("/api/shortlocate/decline").size(), 1u);
}

// The connection drops after the server has read the call: the page reads what is known, and
// the call is not sent again.
TEST_F(DxTradeCommands, ACallWithoutAnswerIsNeverSentAgainAndSaysItMayHaveHappened) {
  // One row per command that changes something at the broker: the request it sends and the start
  // of the error the page gets when that request goes unanswered.
  struct Case {
    const char* command;
    JsonValue args;
    std::string method;
    std::string path;
    std::string text;
  };
  // Each expected text stops at an opening parenthesis, so only the start of the error is
  // compared.
  const std::string no_answer = "HTTP error: No answer from the server: ";
  const Case cases[] = {
      {"place_order",
       {{"symbol", "AAPL"},
        {"side", "BUY"},
        {"orderType", "LIMIT"},
        {"quantity", 1},
        {"price", 190.1},
        {"tif", "DAY"}},
       "POST",
       "/api/orders/single",
       no_answer + "the order may have been placed ("},
      {"cancel_order",
       {{"orderChainId", "C-9"}},
       "DELETE",
       "/api/orders/cancel",
       no_answer + "the cancel may have gone through ("},
      {"request_short_locate",
       {{"symbol", "gme"}, {"quantity", 100}, {"destination", "LOCA"}},
       "POST",
       "/api/shortlocate/issue",
       no_answer + "the locate may have been requested ("},
      {"accept_short_locate",
       {{"locateId", "L-7"}},
       "POST",
       "/api/shortlocate/accept",
       no_answer + "the locate may have been accepted ("},
      {"decline_short_locate",
       {{"locateId", "L-7"}},
       "POST",
       "/api/shortlocate/decline",
       no_answer + "the locate may have been declined ("},
      // Not "Switch failed": it may not have.
      {"switch_account",
       {{"accountId", "A2"}},
       "POST",
       "/api/accounts/switch",
       no_answer + "the account may have been switched ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The first request sees its connection closed; a second would get {}. The count of 1 below
    // proves no retry was made.
    server.route_sequence(c.method, c.path, {HttpAnswer::closed(), HttpAnswer::json("{}")});
    auto reply = run(c.command, c.args);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.text)) << reply.error();
    EXPECT_EQ(server.requests_to(c.path).size(), 1u);
  }
}

// A close that may be working still counts: pressing Close again sends nothing.
TEST_F(DxTradeCommands, ACloseThatMayHaveBeenPlacedStaysOnItsWay) {
  // The first order request gets no answer; a retry would have been answered with order 777.
  server.route_sequence("POST", "/api/orders/single",
                        {HttpAnswer::closed(), HttpAnswer::json(R"({"orderId":"777"})")});
  auto first = run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with(
      "HTTP error: No answer from the server: the order may have been placed ("))
      << first.error();
  // The unanswered close still counts as on its way, so the second close is refused without a
  // request.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            refused("A close of AAPL is already on its way"));
  EXPECT_EQ(server.requests_to("/api/orders/single").size(), 1u);
}

// ---- Interactive Brokers ----------------------------------------------------------------------

class IbkrCommands : public SessionCommandsTest {
 protected:
  // The server version the fake gateway and our client settle on.
  static constexpr int kServerVersion = 178;

  // DU111 holds 10 AAPL and DU222 is short 4 MSFT. The session opens on DU111, so only AAPL shows
  // until a switch.
  void SetUp() override {
    gateway.set_positions({
        {.account = "DU111",
         .contract = {.con_id = 265598, .symbol = "AAPL"},
         .position = "10",
         .avg_cost = "150"},
        {.account = "DU222",
         .contract = {.con_id = 272093, .symbol = "MSFT"},
         .position = "-4",
         .avg_cost = "300"},
    });
    // Only AAPL has contract details, and the symbol search on this back end answers from them.
    gateway.set_contracts({{.con_id = 265598, .symbol = "AAPL", .long_name = "APPLE INC"}});
    // Short polls and idle sleeps keep the tests quick, while the 5-second connect and request
    // limits leave slack on a slow machine.
    auto& s = settings->ibkr;
    s.client.connect_timeout = 5000ms;
    s.client.request_timeout = 5000ms;
    s.client.subscribe_check = 50ms;
    s.poll_step = 10ms;
    s.poll_steps = 5;
    s.order_idle_sleep = 5ms;
    s.pnl_account_check = 20ms;
    s.cancel_timeout = 1000ms;
    // Ends at TWS's first word, which the fake sends at once; room for a loaded machine.
    s.place_answer_wait = 5000ms;

    core::Config config;
    config.broker.broker_type = core::BrokerType::Ibkr;
    config.broker.gateway_address = gateway.address();
    config.account.id = "DU111";
    ASSERT_NO_FATAL_FAILURE(open(config));
    // Positions arrive by poll, so setup waits for the first poll to land before any test runs.
    ASSERT_TRUE(snapshot([](const core::AppState& s) { return !s.positions.empty(); }));
  }

  // The orders TWS received, once `count` have arrived; then no more for a moment.
  std::vector<fakes::TwsRequest> placed(int count) {
    // Waits up to 2 s for each of the first `count` order requests and stops at the first that is
    // missing. It then checks for 50 ms that none follows, so callers' size checks catch both too
    // few and too many.
    std::vector<fakes::TwsRequest> orders;
    for (int nth = 1; nth <= count; ++nth) {
      auto order = gateway.wait_for(3, 2000ms, nth);
      if (!order) break;
      orders.push_back(*order);
    }
    EXPECT_FALSE(gateway.wait_for(3, 50ms, count + 1)) << "more orders than expected";
    return orders;
  }

  // The client id the session speaks as.
  std::string client_id() {
    // Reads the clientId field of the session's start request; `?` makes any key built from it
    // fail to match.
    auto start = gateway.wait_for(71, 2000ms);
    return start ? start->field("clientId") : std::string("?");
  }
  // The key the session gives its order that TWS got under `order_id`.
  std::string key(const std::string& order_id) { return client_id() + ":" + order_id; }

  // Three accounts are reported to the session; DU111 and DU222 hold the positions set in SetUp.
  fakes::TwsGateway gateway{fakes::TwsGatewayOptions{.accounts = {"DU111", "DU222", "U333"}}};
};

// The refused orders fail in the back end's checks and never reach TWS, so only the first order
// and the half close are placed.
TEST_F(IbkrCommands, OrdersCancelAndClose) {
  auto answer = run("place_order", {{"symbol", "AAPL"},
                                    {"side", "BUY"},
                                    {"orderType", "LIMIT"},
                                    {"quantity", 2},
                                    {"price", 187.25},
                                    {"tif", "GTC"}});
  ASSERT_TRUE(answer) << answer.error();
  // The answer is a JSON string beginning `Order `. The id comes from TWS, so only the prefix is
  // checked.
  EXPECT_TRUE(answer->starts_with("\"Order ")) << *answer;
  // A lower-case side is refused on this back end, while symbols such as aapl are accepted.
  EXPECT_EQ(run("place_order", {{"symbol", "AAPL"},
                                {"side", "sell"},
                                {"orderType", "MARKET"},
                                {"quantity", 1},
                                {"tif", "DAY"}}),
            refused("config error: Unsupported order side: sell"));
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 1.0}, {"price", -1}}),
            refused("config error: Invalid limit price: -1"));

  // Half of a 10-share long gives a SELL of 5 at MKT, DAY, for DU111.
  ASSERT_TRUE(run("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 0.5}}));
  auto orders = placed(2);
  ASSERT_EQ(orders.size(), 2u) << "refused orders never reach TWS";
  EXPECT_EQ(orders[0].field("action"), "BUY");
  EXPECT_EQ(orders[0].field("lmtPrice"), "187.25");
  EXPECT_EQ(orders[0].field("tif"), "GTC");
  EXPECT_EQ(orders[1].field("symbol"), "AAPL");
  EXPECT_EQ(orders[1].field("action"), "SELL");
  EXPECT_EQ(orders[1].field("orderType"), "MKT");
  EXPECT_EQ(orders[1].field("totalQuantity"), "5");
  EXPECT_EQ(orders[1].field("tif"), "DAY");
  EXPECT_EQ(orders[1].field("account"), "DU111");

  // Cancels name the order by the session key, client id and TWS order id.
  EXPECT_EQ(run("cancel_order", {{"orderChainId", key(orders[1].field("orderId"))}}),
            text_answer("Order " + orders[1].field("orderId") + " cancelled"));
  // Until the stream reports the cancel, the close counts as on its way.
  ASSERT_TRUE(snapshot([&](const core::AppState& s) {
    return std::any_of(s.orders.begin(), s.orders.end(), [&](const core::Order& o) {
      return o.order_id == key(orders[1].field("orderId")) && o.status == "CANCELLED";
    });
  }));
  // Closing by position code is refused with a config error on this back end.
  auto closed = run("close_position", {{"positionCode", "265598"}, {"symbol", "AAPL"}});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("config error: ")) << closed.error();
  // No instruments in this back end's snapshot: the matching-symbols search answers, never
  // with a borrow status.
  auto found = JsonValue::parse(run("search_symbol", {{"query", "aap"}}).value());
  EXPECT_EQ(found["symbol"], "AAPL");
  EXPECT_FALSE(found.contains("borrow_status"));
}

// Two halves of 10 are 5 each; after them both another half and a full close are refused, and only
// two orders reach TWS.
TEST_F(IbkrCommands, OverlappingClosesSendNoMoreThanThePosition) {
  ASSERT_TRUE(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}));
  ASSERT_TRUE(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}))
      << "the other half";
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}),
            refused("A close of AAPL is already on its way"));
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            refused("A close of AAPL is already on its way"));
  auto orders = placed(2);
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& order : orders) {
    EXPECT_EQ(order.field("action"), "SELL");
    EXPECT_EQ(order.field("totalQuantity"), "5");
  }
}

// TWS ignores the closing flag, and its positions come by a poll: a close that filled must
// keep the next one from selling the position again until the poll shows it gone.
TEST_F(IbkrCommands, AFilledCloseCountsUntilThePositionsShowIt) {
  ASSERT_TRUE(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  auto orders = placed(1);
  ASSERT_EQ(orders.size(), 1u);
  const std::string id = orders[0].field("orderId");
  // The close must be in the snapshot before its fill is pushed, or the status would have no order
  // to update.
  ASSERT_TRUE(snapshot([&](const core::AppState& s) {
    return !s.orders.empty() && s.orders[0].order_id == key(id);
  }));
  // A Filled status is pushed by hand: 10 filled, 0 remaining, under the session's client id.
  gateway.push(fakes::tws_messages::order_status({.order_id = std::stoi(id),
                                                  .status = "Filled",
                                                  .filled = "10",
                                                  .remaining = "0",
                                                  .avg_fill_price = "151",
                                                  .client_id = std::stoi(client_id())}));
  ASSERT_TRUE(snapshot(
      [](const core::AppState& s) { return !s.orders.empty() && s.orders[0].status == "FILLED"; }));
  // The polls still list the position.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            refused("A close of AAPL is already on its way"));
  // Once a poll returns no positions, the filled close stops counting, and a close fails for lack
  // of a position instead.
  gateway.set_positions({});
  ASSERT_TRUE(snapshot([](const core::AppState& s) { return s.positions.empty(); }));
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            refused("No position found for AAPL"));
  // Still only the one original order; the refused closes sent nothing.
  EXPECT_EQ(placed(1).size(), 1u);
}

// The back end reports the switch on its stream, and the refresh fetches the new account's
// positions: the snapshot ends on the new account with its own positions.
TEST_F(IbkrCommands, SwitchAccount) {
  // U333 and DU999, the latter not listed by the gateway, are both refused as live.
  EXPECT_EQ(run("switch_account", {{"accountId", "U333"}}),
            refused("Blocked: U333 is a live account (enable Allow Live Accounts in config)"));
  EXPECT_EQ(run("switch_account", {{"accountId", "DU999"}}),
            refused("Blocked: DU999 is a live account (enable Allow Live Accounts in config)"));
  shell->clear();
  // A paper switch answers null, and connection-status names DU222 at once.
  EXPECT_EQ(run("switch_account", {{"accountId", "DU222"}}), CommandReply("null"));
  ASSERT_FALSE(shell->events("connection-status").empty());
  EXPECT_EQ(shell->events("connection-status").front().json()["account"], "DU222");
  EXPECT_TRUE(snapshot([](const core::AppState& s) {
    return core::current_account_id(s) == "DU222" && s.positions.size() == 1 &&
           s.positions[0].symbol == "MSFT";
  }));
  // DU222 is short 4 MSFT, so closing it buys 4 for DU222.
  ASSERT_TRUE(run("close_symbol_position", {{"symbol", "MSFT"}, {"fraction", 1.0}}));
  auto orders = placed(1);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].field("action"), "BUY");
  EXPECT_EQ(orders[0].field("totalQuantity"), "4");
  EXPECT_EQ(orders[0].field("account"), "DU222");
}

// The orders the page has been sent, by chain id, each as the last update that carried it
// left it: the page keeps its order history so.
std::map<std::string, JsonValue> page_orders(const RecordingShell& shell) {
  // Later updates overwrite earlier rows with the same chain id, so each entry is the order's last
  // reported state. Updates without an orders field leave rows as they were.
  std::map<std::string, JsonValue> orders;
  for (const auto& update : shell.events("state-update")) {
    const JsonValue payload = update.json();
    if (!payload["state"].contains("orders")) continue;
    for (const auto& order : payload["state"]["orders"])
      orders[order.value("orderChainId", "")] = order;
  }
  return orders;
}

bool page_shows(const RecordingShell& shell, const std::string& chain_id, std::string_view status) {
  // Polls until the page's latest row for the chain shows `status`.
  return eventually([&] {
    auto orders = page_orders(shell);
    auto found = orders.find(chain_id);
    return found != orders.end() && found->second.value("status", "") == status;
  });
}

// TWS refuses an order before it goes live by one error naming its id, and nothing else.
TEST_F(IbkrCommands, AnOrderRefusedOutrightIsAnsweredSoAndItsRowEnds) {
  struct Case {
    int code;
    const char* text;
  };
  // Four different TWS codes, each expected to take the same path: the place answer becomes the
  // refusal, and the row ends REJECTED.
  const Case cases[] = {
      {201,
       "Order rejected - reason:YOUR ORDER IS NOT ACCEPTED. IN ORDER TO OBTAIN THE DESIRED "
       "POSITION"},
      {100, "Max rate of messages per second has been exceeded:max=50 rec=51"},
      {103, "Duplicate order id"},
      {110, "The price does not conform to the minimum price variation for this contract."},
  };
  // The gateway keeps every order request across cases, so the n-th case waits for the n-th one.
  int nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    gateway.refuse_orders(c.code, c.text);
    auto answer = run("place_order", {{"symbol", "AAPL"},
                                      {"side", "BUY"},
                                      {"orderType", "LIMIT"},
                                      {"quantity", 2},
                                      {"price", 187.25},
                                      {"tif", "DAY"}});
    auto order = gateway.wait_for(3, 2000ms, ++nth);
    ASSERT_TRUE(order);
    const std::string id = order->field("orderId");
    // The refusal names the TWS id and repeats the code and text as the gateway sent them.
    EXPECT_EQ(answer, refused(fmt::format("config error: Order {} refused: TWS error {}: {}", id,
                                          c.code, c.text)));
    EXPECT_TRUE(page_shows(*shell, key(id), "REJECTED"));
  }
}

// A Close whose order TWS rejects after acknowledging it is over: the next Close may go.
TEST_F(IbkrCommands, ACloseRejectedAfterItsAcknowledgementLetsTheNextCloseGo) {
  ASSERT_TRUE(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  auto first = placed(1);
  ASSERT_EQ(first.size(), 1u);
  const std::string id = first[0].field("orderId");
  ASSERT_TRUE(page_shows(*shell, key(id), "WORKING"));
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            refused("A close of AAPL is already on its way"));

  // The rejection comes after the order was acknowledged as WORKING; it must end the row and free
  // the close.
  gateway.reject_order(std::stoi(id), "Order rejected - reason:margin");
  ASSERT_TRUE(page_shows(*shell, key(id), "REJECTED"));
  ASSERT_TRUE(snapshot([&](const core::AppState& s) {
    return !s.orders.empty() && s.orders[0].order_id == key(id) && s.orders[0].status == "REJECTED";
  }));
  // The rejected close no longer counts, so a second full close is sent, making two order requests
  // in all.
  auto again = run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(placed(2).size(), 2u);
}

TEST_F(IbkrCommands, ACancelConfirmedByTheNoticeAloneEndsTheRow) {
  // From here on the gateway confirms a cancel only by its notice, with no status; that alone must
  // end the row and free the close.
  gateway.confirm_cancels_by_notice_only();
  ASSERT_TRUE(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  auto orders = placed(1);
  ASSERT_EQ(orders.size(), 1u);
  const std::string id = orders[0].field("orderId");
  ASSERT_TRUE(page_shows(*shell, key(id), "WORKING"));
  EXPECT_EQ(run("cancel_order", {{"orderChainId", key(id)}}),
            text_answer("Order " + id + " cancelled"));
  EXPECT_TRUE(page_shows(*shell, key(id), "CANCELLED"));
  auto again = run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}});
  EXPECT_TRUE(again) << again.error();
}

// An order working at the gateway before the program started (listed at connect, not placed
// by this session, but under its client id, as after a restart of the program) ends as any
// other when TWS ends it by an error alone.
class IbkrCommandsWithAListedOrder : public IbkrCommands {
 protected:
  void SetUp() override {
    // Both hooked requests are answered by listing order 7 under the session's own client id, so
    // it looks like this session's order from an earlier run.
    for (int request : {5, 16}) {
      gateway.on(request, [](fakes::TwsSession& session, const fakes::TwsRequest&) {
        session.send(
            fakes::tws_messages::open_order({.order_id = 7,
                                             .contract = {.con_id = 265598, .symbol = "AAPL"},
                                             .action = "SELL",
                                             .quantity = "10",
                                             .lmt_price = "190",
                                             .account = "DU111",
                                             .client_id = session.client_id(),
                                             .perm_id = 1000007},
                                            session.server_version()));
        session.send(fakes::tws_messages::open_order_end());
      });
    }
    // The hooks are set before the base SetUp connects, so the listing is there at connect.
    IbkrCommands::SetUp();
  }
};

TEST_F(IbkrCommandsWithAListedOrder,
       ACancelConfirmedByTheNoticeAloneEndsTheListedOrderAndFreesTheClose) {
  gateway.confirm_cancels_by_notice_only();
  ASSERT_TRUE(snapshot([&](const core::AppState& s) {
    return !s.orders.empty() && s.orders[0].order_id == key("7");
  }));
  // Order 7 sells all 10 AAPL, so the close is refused with the cancel-first text rather than the
  // on-its-way one.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            refused("A working order already closes AAPL: cancel it first"));
  EXPECT_EQ(run("cancel_order", {{"orderChainId", key("7")}}), text_answer("Order 7 cancelled"));
  EXPECT_TRUE(page_shows(*shell, key("7"), "CANCELLED"));
  auto again = run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}});
  EXPECT_TRUE(again) << again.error();
}

// A gateway may skip the "Filled" status: the fill shows in the executions and the open order.
TEST_F(IbkrCommands, AFillReportedOnlyThroughTheOpenOrderShowsFilled) {
  ASSERT_TRUE(run("place_order", {{"symbol", "AAPL"},
                                  {"side", "BUY"},
                                  {"orderType", "MARKET"},
                                  {"quantity", 5},
                                  {"tif", "DAY"}}));
  auto orders = placed(1);
  ASSERT_EQ(orders.size(), 1u);
  const std::string id = orders[0].field("orderId");
  ASSERT_TRUE(page_shows(*shell, key(id), "WORKING"));
  // Reports the fill without a Filled status; the row must still turn FILLED with all 5 filled.
  gateway.fill_without_status(std::stoi(id), "151.5");
  ASSERT_TRUE(page_shows(*shell, key(id), "FILLED"));
  EXPECT_EQ(page_orders(*shell)[key(id)]["filledQuantity"], 5);
}

// Orders entered by hand in TWS all carry order id 0; each is its own row, its own order in
// the close ledger and in the journal, and none is this program's to cancel.
TEST_F(IbkrCommands, OrdersEnteredInTwsAreToldApartAndAreNotOursToCancel) {
  // Both orders carry order id 0, so rows, the close count and the journal are keyed by perm id,
  // as perm:5001 and perm:5002.
  const fakes::FakeOrder stop{.order_id = 0,
                              .contract = {.con_id = 2, .symbol = "TSLA"},
                              .action = "SELL",
                              .quantity = "100",
                              .order_type = "STP",
                              .aux_price = "150",
                              .tif = "GTC",
                              .account = "DU111",
                              .perm_id = 5001};
  const fakes::FakeOrder sell{.order_id = 0,
                              .contract = {.con_id = 265598, .symbol = "AAPL"},
                              .action = "SELL",
                              .quantity = "10",
                              .lmt_price = "190",
                              .account = "DU111",
                              .perm_id = 5002};
  // Pushed unasked, as the gateway does for orders entered by hand.
  gateway.push(fakes::tws_messages::open_order(sell, kServerVersion));
  gateway.push(fakes::tws_messages::open_order(stop, kServerVersion));
  ASSERT_TRUE(page_shows(*shell, "perm:5002", "WORKING"));
  ASSERT_TRUE(page_shows(*shell, "perm:5001", "WORKING"));
  EXPECT_EQ(page_orders(*shell)["perm:5002"]["instrument"], "AAPL");
  EXPECT_EQ(page_orders(*shell)["perm:5001"]["instrument"], "TSLA");

  // The hand-entered sell already takes the whole position off.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}),
            refused("A working order already closes AAPL: cancel it first"));
  // A perm: key has no order id of this program, so the cancel is refused before anything goes to
  // TWS.
  EXPECT_EQ(run("cancel_order", {{"orderChainId", "perm:5002"}}),
            refused("config error: Order perm:5002 was entered in TWS, not placed by this program: "
                    "cancel it in TWS"));
  EXPECT_FALSE(gateway.wait_for(4, 50ms)) << "no cancel goes to TWS";

  std::set<std::string> journaled;
  // Collects the order ids of every journal batch; exactly the two perm keys, and no duplicates
  // beyond them, are expected.
  for (const auto& message : journal.messages()) {
    if (const auto* batch = std::get_if<OrderLogBatch>(&message)) {
      for (const auto& order : batch->orders) journaled.insert(order.order_id.value_or(""));
    }
  }
  EXPECT_EQ(journaled, (std::set<std::string>{"perm:5001", "perm:5002"}));
}

// This back end has no locate destinations, and each locate call fails with an HTTP error naming
// the lack of support.
TEST_F(IbkrCommands, ShortLocatesAreNotSupported) {
  EXPECT_EQ(run("get_short_locate_destinations"), CommandReply("[]"));
  const std::pair<const char*, JsonValue> requests[] = {
      {"request_short_locate", {{"symbol", "gme"}, {"quantity", 100}, {"destination", "LOCA"}}},
      {"accept_short_locate", {{"locateId", "L-1"}}},
      {"decline_short_locate", {{"locateId", "L-1"}}},
  };
  for (const auto& [name, args] : requests) {
    SCOPED_TRACE(name);
    auto reply = run(name, args);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("HTTP error: ")) << reply.error();
    EXPECT_NE(reply.error().find("Short locate not supported"), std::string::npos) << reply.error();
  }
}

}  // namespace
}  // namespace orvantix::app::testing
