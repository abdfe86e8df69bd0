// What the trader sees of the link to an Interactive Brokers gateway, through the commands and
// the page events, against the fake gateway on loopback: a reconnect after the gateway went
// away, an order the gateway refuses, the gateway's own link to IB going and coming back, and a
// gateway that stopped or dropped the connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ibkr/tws/client.hpp"
#include "tests/app/command_fixture.hpp"
#include "tests/app/session_fixture.hpp"
#include "tests/fakes/tws_gateway.hpp"
#include "tests/ibkr/ibkr_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using namespace std::chrono_literals;
using core::JsonValue;

constexpr const char* kLinkLost = "Connectivity between IB and Trader Workstation has been lost.";

class IbkrGatewayLink : public ::testing::Test {
 protected:
  IbkrGatewayLink() {
    gateway.set_positions(
        {{.account = "DU111", .contract = aapl, .position = "100", .avg_cost = "150"}});
    gateway.set_contracts({aapl});
    settings->ibkr = ibkr::fixture::fast_settings();
    settings->pump_receive_timeout = 50ms;
    settings->journal_path = [] { return std::filesystem::path("/journal/orders.db"); };
    settings->start_journal = [this](const std::filesystem::path& path) {
      return journal.start(path);
    };
    context.settings = settings;
    context.credentials = store;
    config.broker.broker_type = core::BrokerType::Ibkr;
    config.broker.gateway_address = gateway.address();
    config.account.id = "DU111";
  }
  ~IbkrGatewayLink() override {
    if (context.gui) (void)invoke(context, "disconnect");
  }

  void open() {
    context.gui = std::make_shared<GuiState>(config);
    ASSERT_EQ(invoke(context, "connect"), CommandReply("null"));
  }
  CommandReply run(std::string_view name, JsonValue args = JsonValue::object()) {
    return invoke(context, name, std::move(args));
  }

  // The key of a limit order the command placed: the client id it went under and the id TWS
  // got for it.
  std::string place(std::string_view side, int quantity, double price, int nth,
                    std::string_view symbol = "AAPL") {
    auto answer = run("place_order", {{"symbol", std::string(symbol)},
                                      {"side", std::string(side)},
                                      {"orderType", "LIMIT"},
                                      {"quantity", quantity},
                                      {"price", price},
                                      {"tif", "GTC"}});
    EXPECT_TRUE(answer) << answer.error();
    auto sent = gateway.wait_for(3, 5000ms, nth);
    return sent ? client_ids().back() + ":" + sent->field("orderId") : std::string();
  }
  // The id TWS knows the order of `key` by.
  static int tws_id(const std::string& key) { return std::stoi(key.substr(key.find(':') + 1)); }

  // The record the page was last sent for each order, by chain id, over every "state-update"
  // so far: the page keeps its history of the session so, across a lost connection.
  std::map<std::string, nlohmann::json> shown_orders() const {
    std::map<std::string, nlohmann::json> orders;
    for (const auto& update : shell->events("state-update")) {
      const auto payload = update.json();
      if (!payload.contains("state") || !payload["state"].contains("orders")) continue;
      for (const auto& order : payload["state"]["orders"])
        orders[order.value("orderChainId", "")] = order;
    }
    return orders;
  }
  // The key of the one order the page was shown of `symbol`, once there is one.
  std::string shown_key_of(std::string_view symbol) const {
    std::string key;
    eventually(
        [&] {
          for (const auto& [chain, order] : shown_orders()) {
            if (order.value("instrument", "") == symbol) key = chain;
          }
          return !key.empty();
        },
        10s);
    return key;
  }
  // True when no cancel reached the gateway after the gateway's next round trip.
  bool no_cancel_sent() { return !gateway.wait_for(4, 100ms); }

  // The record the page was last sent for the order, over every "state-update" so far.
  nlohmann::json shown(const std::string& id) const {
    nlohmann::json last = nlohmann::json::object();
    for (const auto& update : shell->events("state-update")) {
      const auto payload = update.json();
      if (!payload.contains("state") || !payload["state"].contains("orders")) continue;
      for (const auto& order : payload["state"]["orders"]) {
        if (order.value("orderChainId", "") == id) last = order;
      }
    }
    return last;
  }
  bool shown_as(const std::string& id, std::string_view status) const {
    return eventually([&] { return shown(id).value("status", "") == status; }, 10s);
  }

  // The "connection-status" events whose status is `status`, once there are `count` of them.
  bool told(std::string_view status, std::size_t count,
            std::chrono::milliseconds within = 10s) const {
    return shell->wait_until(
        [&](const std::vector<EmittedEvent>& events) {
          std::size_t seen = 0;
          for (const auto& event : events) {
            seen += event.name == "connection-status" && event.json()["status"] == status;
          }
          return seen >= count;
        },
        within);
  }

  // The session was told lost and has let go of its parts, so a new "connect" may come.
  bool ended_as_lost() const {
    return told("Connection lost", 1) &&
           eventually([&] { return !context.gui->session.connected(); });
  }

  // The client id of each startApi, in order.
  std::vector<std::string> client_ids() const {
    std::vector<std::string> ids;
    for (const auto& request : gateway.requests()) {
      if (request.message_id == 71) ids.push_back(request.field("clientId"));
    }
    return ids;
  }

  fakes::FakeContract aapl{.con_id = 265598, .symbol = "AAPL", .long_name = "APPLE INC"};
  fakes::FakeContract msft{.con_id = 272093, .symbol = "MSFT", .long_name = "MICROSOFT CORP"};
  fakes::TwsGateway gateway{fakes::TwsGatewayOptions{.accounts = {"DU111"}}};
  core::Config config;
  std::shared_ptr<SessionSettings> settings = std::make_shared<SessionSettings>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<core::MemoryCredentialStore> store =
      std::make_shared<core::MemoryCredentialStore>();
  RecordingJournal journal;
  CommandContext context{.shell = shell};
};

// TWS tells an order's news to, and takes its cancel only from, the client id that placed it,
// and lists an order that ended no more: the session after a gateway restart must speak as the
// same client and learn from the day's executions what ended meanwhile.
TEST_F(IbkrGatewayLink, AReconnectKeepsTheOrdersOfTheSessionBeforeItsOwn) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string filled_away = place("BUY", 2, 187.25, 1);
  const std::string filled_after = place("SELL", 40, 200, 2);
  const std::string cancelled_after = place("BUY", 1, 100, 3);
  const std::string cancelled_away = place("BUY", 3, 90, 4);  // filled 1 of 3, then cancelled
  for (const auto& id : {filled_away, filled_after, cancelled_after, cancelled_away}) {
    ASSERT_TRUE(shown_as(id, "WORKING")) << id;
  }

  gateway.close_sessions();  // the gateway restarts and keeps its book
  ASSERT_TRUE(ended_as_lost());
  gateway.end_order(tws_id(filled_away), "Filled", "2", "187.25");
  gateway.end_order(tws_id(cancelled_away), "Cancelled", "1", "90");
  // The account holds what those fills bought: 100 + 2 + 1.
  gateway.set_positions(
      {{.account = "DU111", .contract = aapl, .position = "103", .avg_cost = "150"}});

  ASSERT_EQ(run("connect"), CommandReply("null"));
  auto ids = client_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0]) << "the reconnect speaks as the client that placed the orders";
  EXPECT_TRUE(shown_as(filled_away, "FILLED"));
  EXPECT_TRUE(shown_as(cancelled_away, "CANCELLED"));
  EXPECT_EQ(shown(filled_away).value("filledQuantity", 0.0), 2.0);
  EXPECT_EQ(shown(cancelled_away).value("filledQuantity", 0.0), 1.0);

  gateway.end_order(tws_id(filled_after), "Filled", "40", "200");
  EXPECT_TRUE(shown_as(filled_after, "FILLED"));
  gateway.set_positions(
      {{.account = "DU111", .contract = aapl, .position = "63", .avg_cost = "150"}});
  ASSERT_TRUE(eventually([&] {
    auto state = context.gui->app_state.get();
    return state && !state->positions.empty() && state->positions[0].quantity == 63;
  }));
  ASSERT_TRUE(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  auto close = gateway.wait_for(3, 5000ms, 5);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->field("totalQuantity"), "63")
      << "the sell that filled after the reconnect closes nothing more";
  EXPECT_EQ(run("cancel_order", {{"orderChainId", cancelled_after}}),
            text_answer("Order " + std::to_string(tws_id(cancelled_after)) + " cancelled"));
}

// A reconnect that cannot read the day's executions (or the open orders) cannot tell what
// ended meanwhile: the orders of the session before go on whole, and the next reconnect that
// can read them tells their end.
TEST_F(IbkrGatewayLink, AReconnectThatCannotTellTheEndsKeepsTheOrdersForTheNext) {
  const fakes::TwsGateway::Handler refuse = [](fakes::TwsSession& session,
                                               const fakes::TwsRequest& request) {
    session.send(fakes::tws_messages::error(std::stoi(request.field("reqId")), 321,
                                            "Error validating request", session.server_version()));
  };
  struct Case {
    const char* name;
    int failing_request;  // 7 reqExecutions, 5 reqAllOpenOrders
  } cases[] = {{"the executions fail", 7}, {"the open orders fail", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open());
    const std::string id = place("BUY", 2, 187.25, static_cast<int>(&c - cases) + 1);
    ASSERT_TRUE(shown_as(id, "WORKING"));
    gateway.close_sessions();
    ASSERT_TRUE(ended_as_lost());
    gateway.end_order(tws_id(id), "Filled", "2", "187.25");

    gateway.on(c.failing_request, refuse);
    ASSERT_EQ(run("connect"), CommandReply("null"));
    gateway.close_sessions();
    ASSERT_TRUE(eventually([&] { return !context.gui->session.connected(); }));
    gateway.on(c.failing_request, {});
    ASSERT_EQ(run("connect"), CommandReply("null"));
    EXPECT_TRUE(shown_as(id, "FILLED"));
    (void)run("disconnect");
  }
}

// A gateway that has not yet let go of the old client id refuses it (326): the reconnect takes
// the next one, as a first connect would.
TEST_F(IbkrGatewayLink, AReconnectWhoseClientIdIsStillInUseTakesTheNext) {
  ASSERT_NO_FATAL_FAILURE(open());
  gateway.close_sessions();
  ASSERT_TRUE(ended_as_lost());
  const std::string first = client_ids().at(0);
  auto holder =
      ibkr::tws::Client::connect(gateway.address(), std::stoi(first), settings->ibkr.client);
  ASSERT_TRUE(holder.has_value()) << holder.error().text;

  ASSERT_EQ(run("connect"), CommandReply("null"));
  auto ids = client_ids();
  ASSERT_EQ(ids.size(), 4u);  // the first session, the holder, the refused id, the next
  EXPECT_EQ(ids[2], first);
  EXPECT_NE(ids[3], first);
  EXPECT_TRUE(context.gui->session.connected());
}

// TWS numbers API orders per client id: another program (client id 7) holds its own order under
// the id of ours. Each is a row of its own and a journal entry of its own, the other program's
// buy takes the short it covers off the next Close, and its Cancel is not ours to send.
TEST_F(IbkrGatewayLink, AnotherProgramsOrderIsItsOwnRowAndNotOursToCancel) {
  gateway.set_positions(
      {{.account = "DU111", .contract = aapl, .position = "100", .avg_cost = "150"},
       {.account = "DU111", .contract = msft, .position = "-50", .avg_cost = "300"}});
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string ours = place("BUY", 10, 180, 1);
  ASSERT_TRUE(shown_as(ours, "WORKING"));
  const int id = tws_id(ours);
  gateway.add_order({.order_id = id,
                     .contract = msft,
                     .quantity = "50",
                     .lmt_price = "290",
                     .account = "DU111",
                     .client_id = 7,
                     .perm_id = 7000001},
                    fakes::FakeOrderStatus{id, "Submitted", "0", "50", "0", 7000001, 7});
  ASSERT_EQ(run("refresh"), CommandReply("null"));
  const std::string theirs = "7:" + std::to_string(id);
  ASSERT_TRUE(shown_as(theirs, "WORKING"));
  EXPECT_EQ(shown(theirs).value("instrument", ""), "MSFT");
  EXPECT_EQ(shown(ours).value("instrument", ""), "AAPL");
  EXPECT_EQ(shown(ours).value("status", ""), "WORKING");

  EXPECT_EQ(run("close_symbol_position", {{"symbol", "MSFT"}, {"fraction", 1.0}}),
            refused("A working order already closes MSFT: cancel it first"));
  EXPECT_FALSE(gateway.wait_for(3, 100ms, 2)) << "a buy went out beside the other program's";

  auto cancel = run("cancel_order", {{"orderChainId", theirs}});
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error(),
            "config error: Order " + std::to_string(id) +
                " belongs to API client 7, not to this "
                "connection (client id " +
                client_ids().back() +
                "): TWS takes a cancel only from "
                "the client that placed the order, so nothing was sent; cancel it there or in TWS");
  EXPECT_TRUE(no_cancel_sent());
  EXPECT_EQ(shown(theirs).value("status", ""), "WORKING");

  EXPECT_EQ(run("cancel_order", {{"orderChainId", ours}}),
            text_answer("Order " + std::to_string(id) + " cancelled"));
  auto sent = gateway.wait_for(4, 2000ms);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->field("orderId"), std::to_string(id));
  EXPECT_TRUE(shown_as(ours, "CANCELLED"));
  EXPECT_EQ(shown(theirs).value("status", ""), "WORKING");

  std::set<std::string> journaled;
  for (const auto& message : journal.messages()) {
    if (const auto* batch = std::get_if<OrderLogBatch>(&message)) {
      for (const auto& order : batch->orders) journaled.insert(order.order_id.value_or(""));
    }
  }
  EXPECT_EQ(journaled, (std::set<std::string>{ours, theirs}));
}

// A restart that keeps the old client id in use (326) makes the reconnect take the next one,
// which TWS tells nothing of the old id's orders and from which it takes no cancel of them. Its
// open-order list still tells which of them work: one it holds is shown as the old client's
// order, and one it no longer holds works no more, for the close as for the screen.
TEST_F(IbkrGatewayLink, AnOrderOfTheOldClientIdWorksUntilTheListNoLongerHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string sell = place("SELL", 40, 200, 1);
  ASSERT_TRUE(shown_as(sell, "WORKING"));
  gateway.restart(true);
  ASSERT_TRUE(ended_as_lost());
  ASSERT_EQ(run("connect"), CommandReply("null"));
  gateway.release_client_ids();
  auto ids = client_ids();
  ASSERT_EQ(ids.size(), 3u);  // the first session, the refused id, the next
  ASSERT_NE(ids[2], ids[0]);

  ASSERT_TRUE(shown_as(sell, "WORKING"));
  auto cancel = run("cancel_order", {{"orderChainId", sell}});
  ASSERT_FALSE(cancel);
  EXPECT_NE(cancel.error().find("belongs to API client " + ids[0] + ", not to this connection"),
            std::string::npos)
      << cancel.error();
  EXPECT_TRUE(no_cancel_sent());

  gateway.end_order(tws_id(sell), "Filled", "40", "200", std::stoi(ids[0]));
  gateway.set_positions(
      {{.account = "DU111", .contract = aapl, .position = "60", .avg_cost = "150"}});
  ASSERT_EQ(run("refresh"), CommandReply("null"));
  EXPECT_TRUE(shown_as(sell, "COMPLETED")) << "an order TWS lists no more works no more";
  ASSERT_TRUE(eventually([&] {
    auto state = context.gui->app_state.get();
    return state && !state->positions.empty() && state->positions[0].quantity == 60;
  }));
  ASSERT_TRUE(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  auto close = gateway.wait_for(3, 5000ms, 2);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->field("totalQuantity"), "60") << "the old sell takes nothing off any more";
}

// The trader resets TWS's order ids: after a restart the new sell under the id of an order of
// the session before is a new order, its own row beside the filled buy that went by that id,
// and the one its Cancel names.
TEST_F(IbkrGatewayLink, AnOrderIdUsedAgainAfterAResetIsANewOrder) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string buy = place("BUY", 5, 180, 1, "MSFT");
  ASSERT_TRUE(shown_as(buy, "WORKING"));
  gateway.end_order(tws_id(buy), "Filled", "5", "180");
  ASSERT_TRUE(shown_as(buy, "FILLED"));

  gateway.restart(false);
  ASSERT_TRUE(ended_as_lost());
  gateway.reset_order_ids(tws_id(buy));
  ASSERT_EQ(run("connect"), CommandReply("null"));
  ASSERT_EQ(tws_id(place("SELL", 20, 200, 2)), tws_id(buy)) << "TWS gave the id again";
  const std::string sell = shown_key_of("AAPL");
  ASSERT_FALSE(sell.empty());
  EXPECT_NE(sell, buy);
  EXPECT_TRUE(shown_as(sell, "WORKING"));
  EXPECT_EQ(shown(buy).value("instrument", ""), "MSFT");
  EXPECT_EQ(shown(buy).value("status", ""), "FILLED");

  auto old = run("cancel_order", {{"orderChainId", buy}});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "config error: Order " + std::to_string(tws_id(buy)) +
                             " went by an id that TWS has since given to a newer order, so a "
                             "cancel by it could end the wrong one: nothing was sent");
  EXPECT_TRUE(no_cancel_sent());
  EXPECT_EQ(run("cancel_order", {{"orderChainId", sell}}),
            text_answer("Order " + std::to_string(tws_id(buy)) + " cancelled"));
  EXPECT_TRUE(shown_as(sell, "CANCELLED"));
  EXPECT_EQ(shown(buy).value("status", ""), "FILLED");
}

// TWS refuses an order in read-only API mode, or one that fails its checks, by one error that
// names it and then says nothing more: the trader is told the refusal in TWS's words, the row
// shows it refused, and a close refused so takes nothing off the position for the next one.
TEST_F(IbkrGatewayLink, AnOrderTwsRefusesAloneIsToldRefusedAndClosesNothing) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string read_only =
      "Error validating request:-'bN' : cause - The API interface is currently in Read-Only mode.";
  gateway.refuse_orders(321, read_only);
  auto placed = run("place_order", {{"symbol", "AAPL"},
                                    {"side", "BUY"},
                                    {"orderType", "LIMIT"},
                                    {"quantity", 10},
                                    {"price", 180.5},
                                    {"tif", "DAY"}});
  auto sent = gateway.wait_for(3, 5000ms, 1);
  ASSERT_TRUE(sent);
  const std::string id = sent->field("orderId");
  EXPECT_EQ(placed, refused("config error: Order " + id + " refused: TWS error 321: " + read_only));
  EXPECT_TRUE(shown_as(client_ids().back() + ":" + id, "REJECTED"));

  const std::string bad_account = "Error validating request:-'bN' : cause - Invalid account code";
  gateway.refuse_orders(321, bad_account);
  auto refused_close = run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}});
  sent = gateway.wait_for(3, 5000ms, 2);
  ASSERT_TRUE(sent);
  const std::string close_id = sent->field("orderId");
  EXPECT_EQ(refused_close,
            refused("config error: Order " + close_id + " refused: TWS error 321: " + bad_account));
  EXPECT_TRUE(shown_as(client_ids().back() + ":" + close_id, "REJECTED"));

  gateway.on(3, {});  // TWS takes orders again
  EXPECT_TRUE(run("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  auto close = gateway.wait_for(3, 5000ms, 3);
  ASSERT_TRUE(close) << "the refused close holds back nothing";
  EXPECT_EQ(close->field("totalQuantity"), "100");
}

// TWS's loss of its own link to IB leaves the session up with orders that cannot reach the
// market: the toolbar says so at once in TWS's words, and "Connected" again once it is back;
// after a return that lost the data, the profit-and-loss subscription is asked for again, once.
TEST_F(IbkrGatewayLink, TheGatewaysOwnLinkIsToldBesideConnected) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(gateway.wait_for(92, 5000ms));
  const int v = ibkr::fixture::kV;

  gateway.push(fakes::tws_messages::error(-1, 1100, kLinkLost, v));
  ASSERT_TRUE(told(kLinkLost, 1));
  EXPECT_EQ(shell->events("connection-status").back().json(),
            (nlohmann::json{{"connected", true}, {"account", "DU111"}, {"status", kLinkLost}}));
  EXPECT_TRUE(context.gui->session.connected());

  gateway.push(fakes::tws_messages::error(
      -1, 1101, "Connectivity between IB and Trader Workstation has been restored - data lost.",
      v));
  ASSERT_TRUE(told("Connected", 2));
  EXPECT_TRUE(gateway.wait_for(92, 5000ms, 2)) << "the P&L subscription is asked for again";

  gateway.push(fakes::tws_messages::error(-1, 1100, kLinkLost, v));
  ASSERT_TRUE(told(kLinkLost, 2));
  gateway.push(fakes::tws_messages::error(
      -1, 1102,
      "Connectivity between IB and Trader Workstation has been restored - data maintained.", v));
  ASSERT_TRUE(told("Connected", 3));
  EXPECT_FALSE(gateway.wait_for(92, 300ms, 3)) << "data kept: nothing to ask for again";
}

// A refusal that comes after the placement's wait, when the trader was told "submitted", still
// ends the order: its row shows it refused.
TEST_F(IbkrGatewayLink, ARefusalAfterThePlacementsWaitShowsTheRowRejected) {
  settings->ibkr.place_answer_wait = 100ms;
  gateway.on(3, [](fakes::TwsSession&, const fakes::TwsRequest&) {});  // no word in time
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string id = place("BUY", 1, 180.5, 1);
  ASSERT_FALSE(id.empty());
  gateway.push(fakes::tws_messages::error(
      tws_id(id), 388, "Order size 0.5 is smaller than the minimum required size of 1.",
      ibkr::fixture::kV));
  EXPECT_TRUE(shown_as(id, "REJECTED"));
}

// An account switch changes nothing of the gateway's own link: its notice stays until TWS says
// the link is back, and only then does a switch say a plain "Connected".
TEST_F(IbkrGatewayLink, TheGatewaysLostLinkIsStillToldAfterAnAccountSwitch) {
  gateway.set_accounts({"DU111", "DU222"});
  ASSERT_NO_FATAL_FAILURE(open());
  const int v = ibkr::fixture::kV;
  const auto last_status = [&] { return shell->events("connection-status").back().json(); };

  gateway.push(fakes::tws_messages::error(-1, 1100, kLinkLost, v));
  ASSERT_TRUE(told(kLinkLost, 1));
  ASSERT_EQ(run("switch_account", {{"accountId", "DU222"}}), CommandReply("null"));
  EXPECT_EQ(last_status(),
            (nlohmann::json{{"connected", true}, {"account", "DU222"}, {"status", kLinkLost}}));
  EXPECT_EQ(nlohmann::json::parse(run("get_state").value()).value("gatewayTrouble", ""), kLinkLost);

  gateway.push(fakes::tws_messages::error(
      -1, 1102,
      "Connectivity between IB and Trader Workstation has been restored - data maintained.", v));
  ASSERT_TRUE(told("Connected", 2));
  ASSERT_EQ(run("switch_account", {{"accountId", "DU111"}}), CommandReply("null"));
  EXPECT_EQ(last_status(),
            (nlohmann::json{{"connected", true}, {"account", "DU111"}, {"status", "Connected"}}));
}

// TWS drops the connection when the trader changes its socket port, and names the new port: the
// session is lost in TWS's own words, so the trader knows to change the gateway's address.
TEST_F(IbkrGatewayLink, APortChangeEndsTheSessionInTwsWordsWithTheNewPort) {
  ASSERT_NO_FATAL_FAILURE(open());
  gateway.drop_for_port_change(7497);
  const std::string lost =
      "Connection lost: TWS socket port has been reset and this connection is being dropped. "
      "Please reconnect on the new port - 7497";
  ASSERT_TRUE(told(lost, 1));
  const auto last = shell->events("connection-status").back().json();
  EXPECT_EQ(last["status"], lost);
  EXPECT_EQ(last["connected"], false);
  EXPECT_TRUE(eventually([&] { return !context.gui->session.connected(); }));

  // The next session, lost without a word, is lost plainly.
  ASSERT_EQ(run("connect"), CommandReply("null"));
  gateway.close_sessions();
  EXPECT_TRUE(told("Connection lost", 1));
}

// A P&L subscription TWS refuses after a return that lost the data is asked for again at the
// next check, rather than leaving the metrics frozen with no thread to follow them.
TEST_F(IbkrGatewayLink, ARefusedPnlResubscribeIsAskedForAgain) {
  std::atomic<int> asked{0};
  gateway.on(92, [&](fakes::TwsSession& session, const fakes::TwsRequest& request) {
    if (++asked == 2) {
      session.send(fakes::tws_messages::error(std::stoi(request.field("reqId")), 321,
                                              "Error validating request",
                                              session.server_version()));
    }
  });
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(gateway.wait_for(92, 5000ms));
  gateway.push(fakes::tws_messages::error(
      -1, 1101, "Connectivity between IB and Trader Workstation has been restored - data lost.",
      ibkr::fixture::kV));
  ASSERT_TRUE(gateway.wait_for(92, 5000ms, 2));
  EXPECT_TRUE(gateway.wait_for(92, 5000ms, 3)) << "the refused subscription is asked for again";
  EXPECT_FALSE(gateway.wait_for(92, 300ms, 4)) << "once accepted, it is not asked for again";
  EXPECT_TRUE(context.gui->session.connected());
}

// A loss TWS tells while the connect is still under way, before the order stream listens, is
// told once the session is up, and a later return clears it as usual.
TEST_F(IbkrGatewayLink, ALossToldDuringTheConnectIsToldOnceTheSessionIsUp) {
  gateway.on(17, [](fakes::TwsSession& session, const fakes::TwsRequest&) {
    session.send(fakes::tws_messages::error(-1, 1100, kLinkLost, session.server_version()));
    session.send(fakes::tws_messages::managed_accounts({"DU111"}));
  });
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(told(kLinkLost, 1));
  EXPECT_EQ(shell->events("connection-status").back().json(),
            (nlohmann::json{{"connected", true}, {"account", "DU111"}, {"status", kLinkLost}}));
  gateway.push(fakes::tws_messages::error(
      -1, 1102,
      "Connectivity between IB and Trader Workstation has been restored - data maintained.",
      ibkr::fixture::kV));
  ASSERT_TRUE(told("Connected", 2));
}

// A page drawn anew while the gateway's link is down must still say so: the state read carries
// the gateway's words until the link is back, and nothing of a session that ended.
TEST_F(IbkrGatewayLink, AReadOfTheStateCarriesTheGatewaysTrouble) {
  ASSERT_NO_FATAL_FAILURE(open());
  const int v = ibkr::fixture::kV;
  const auto read = [&] { return nlohmann::json::parse(run("get_state").value()); };
  EXPECT_FALSE(read().contains("gatewayTrouble"));

  gateway.push(fakes::tws_messages::error(-1, 1100, kLinkLost, v));
  ASSERT_TRUE(told(kLinkLost, 1));
  EXPECT_EQ(read().value("gatewayTrouble", ""), kLinkLost);
  gateway.push(fakes::tws_messages::error(
      -1, 1102,
      "Connectivity between IB and Trader Workstation has been restored - data maintained.", v));
  ASSERT_TRUE(told("Connected", 2));
  EXPECT_FALSE(read().contains("gatewayTrouble"));

  gateway.push(fakes::tws_messages::error(-1, 1100, kLinkLost, v));
  ASSERT_TRUE(told(kLinkLost, 2));
  ASSERT_TRUE(run("disconnect"));
  EXPECT_FALSE(read().contains("gatewayTrouble")) << "a session that ended has no link to tell of";
  ASSERT_EQ(run("connect"), CommandReply("null"));
  EXPECT_FALSE(read().contains("gatewayTrouble")) << "the next session starts from what it is told";
}

// A gateway whose process stopped keeps its socket open and sends nothing: once two position
// polls in a row heard not a byte, the session ends as a closed socket ends it.
TEST_F(IbkrGatewayLink, AFrozenGatewayEndsTheSessionAsLost) {
  settings->ibkr.client.request_timeout = 400ms;
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(gateway.wait_for(61, 5000ms, 2)) << "the polls run";

  const auto frozen_at = std::chrono::steady_clock::now();
  gateway.freeze();
  ASSERT_TRUE(told("Connection lost", 1, 30s));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen_at).count();
  RecordProperty("seconds_to_connection_lost", std::to_string(seconds));
  std::printf(
      "frozen gateway to \"Connection lost\": %.2f s (poll %d x %lld ms, request limit %lld ms)\n",
      seconds, settings->ibkr.poll_steps, static_cast<long long>(settings->ibkr.poll_step.count()),
      static_cast<long long>(settings->ibkr.client.request_timeout.count()));
  EXPECT_EQ(
      shell->events("connection-status").back().json(),
      (nlohmann::json{{"connected", false}, {"account", nullptr}, {"status", "Connection lost"}}));
  EXPECT_EQ(context.gui->session.broker.get(), nullptr);
}

// Only a gateway that sends nothing at all is given up: one that leaves the position requests
// unanswered but still sends other news, or that was silent for one poll only, stays connected.
TEST_F(IbkrGatewayLink, AGatewayThatStillSpeaksOrWasSilentOncePollAfterPollStays) {
  settings->ibkr.client.request_timeout = 400ms;
  const fakes::TwsGateway::Handler notice_only = [](fakes::TwsSession& session,
                                                    const fakes::TwsRequest&) {
    session.send(fakes::tws_messages::error(-1, 2104, "Market data farm connection is OK:usfarm",
                                            session.server_version()));
  };
  const fakes::TwsGateway::Handler silent_once = [this](fakes::TwsSession&,
                                                        const fakes::TwsRequest&) {
    gateway.on(61, {});  // the polls after this one are answered again
  };
  struct Case {
    const char* name;
    const fakes::TwsGateway::Handler& positions;
  } cases[] = {{"positions unanswered, other bytes sent", notice_only},
               {"the first poll only silent", silent_once}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(gateway.wait_for(61, 5000ms, 2)) << "the polls run";
    const int seen = static_cast<int>(std::ranges::count_if(
        gateway.requests(), [](const auto& r) { return r.message_id == 61; }));
    gateway.on(61, c.positions);
    ASSERT_TRUE(gateway.wait_for(61, 30000ms, seen + 4)) << "the polls go on";
    EXPECT_TRUE(context.gui->session.connected());
    EXPECT_FALSE(told("Connection lost", 1, 0ms));
    ASSERT_TRUE(run("disconnect"));
    gateway.on(61, {});
  }
}

}  // namespace
}  // namespace orvantix::app::testing
