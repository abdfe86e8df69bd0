// orvantix-gui end to end in a real window against the fake TWS gateway: connect and watch,
// a hotkey order and a row Cancel on the wire, the gateway killed mid-session and the
// reconnect, and the live-account guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/window_driver.hpp"
#include "tests/fakes/tws_gateway.hpp"

namespace orvantix::e2e {
namespace {

using fakes::FakeContract;
using fakes::TwsGateway;
using fakes::TwsGatewayOptions;
using ::testing::Not;

MATCHER_P(Reads, word, "reads " + ::testing::PrintToString(word)) { return reads(arg, word); }

constexpr std::array<int, 4> kToolbar{0, 0, 1000, 42};

class IbkrWindow : public WindowTest {
 protected:
  void start_gateway(std::vector<std::string> accounts = {"DU111"}) {
    gateway_.emplace(TwsGatewayOptions{.accounts = accounts});
    FakeContract msft{.con_id = 272093,
                      .symbol = "MSFT",
                      .local_symbol = "MSFT",
                      .trading_class = "NMS",
                      .long_name = "MICROSOFT CORP"};
    const std::string& account = accounts.front();
    gateway_->set_positions({{account, msft, "10", "299.5"}});
    gateway_->set_summary({{account, "NetLiquidation", "1000000.00", "USD"},
                           {account, "BuyingPower", "4000000.00", "USD"},
                           {account, "EquityWithLoanValue", "1000000.00", "USD"}});
    gateway_->set_orders({{.order_id = 7,
                           .contract = msft,
                           .action = "BUY",
                           .quantity = "10",
                           .order_type = "LMT",
                           .lmt_price = "300.0",
                           .aux_price = "0.0",
                           .tif = "GTC",
                           .account = account,
                           .status = "Submitted",
                           // The program's own, from an earlier run under the configured id:
                           // TWS takes a cancel only from the client id that placed the order.
                           .client_id = 7,
                           .perm_id = 1234567890}},
                         {{7, "Submitted", "0", "10", "0", 1234567890, 7}});
    gateway_->set_contracts({msft});
  }

  void write_settings(const std::string& account, bool allow_live = false) {
    std::filesystem::create_directories(folders_.settings_dir());
    std::ofstream(folders_.config_file())
        << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://unused.invalid/\"\n"
        << "gateway_address = \"" << gateway_->address() << "\"\nclient_id = 7\n\n"
        << "[account]\nid = \"" << account << "\"\nallow_live = " << (allow_live ? "true" : "false")
        << "\n\n"
        << "[[hotkeys]]\nkey = \"Shift+M\"\naction = \"market_buy\"\nquantity = 3\n";
  }

  void launch() {
    ASSERT_NO_FATAL_FAILURE(open_window(ORVANTIX_GUI_PROGRAM));
    ASSERT_NO_FATAL_FAILURE(let_splash_pass());
  }

  void connect_and_wait() {
    ASSERT_TRUE(window_->key("c"));
    expect_screen({"IBKR", "DU111", "MSFT", "WORKING"}, 40s, std::nullopt, "connected");
  }

  std::optional<TwsGateway> gateway_;
};

TEST_F(IbkrWindow, ConnectsTradesCancelsAndShowsTheGatewayKilledThenReconnects) {
  start_gateway();
  ASSERT_NO_FATAL_FAILURE(write_settings("DU111"));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(connect_and_wait());
  expect_screen({"1000000.00", "4000000.00", "10.0", "300.00"}, 10s, std::nullopt, "account");

  // The configured hotkey sends a market buy of 3 through the TWS API.
  ASSERT_TRUE(window_->key("b"));
  ASSERT_TRUE(window_->type("MSFT"));
  ASSERT_TRUE(window_->key("Tab"));
  int released = page().keys_released(), placed_before = page().calls_of("place_order");
  ASSERT_TRUE(window_->hold("shift+m", 1200ms));
  auto placed = gateway_->wait_for(3, 10s);
  ASSERT_TRUE(placed) << "no order reached the gateway";
  EXPECT_EQ(placed->field("symbol"), "MSFT");
  EXPECT_EQ(placed->field("action"), "BUY");
  EXPECT_EQ(placed->field("totalQuantity"), "3");
  EXPECT_EQ(placed->field("orderType"), "MKT");
  EXPECT_EQ(placed->field("tif"), "DAY");
  ASSERT_NO_FATAL_FAILURE(expect_one_order_for_the_held_key(released, placed_before));
  EXPECT_FALSE(gateway_->wait_for(3, 0ms, 2)) << "the held key sent a second order";
  expect_screen({"Bought 3 MSFT"}, 10s, std::nullopt, "bought");

  // The working order's Cancel button.
  auto working = window_->shot("orders").find_word("WORKING");
  ASSERT_TRUE(working) << "no working order on screen";
  ASSERT_TRUE(window_->click(960, working->second));
  auto cancelled = gateway_->wait_for(4, 10s);
  ASSERT_TRUE(cancelled) << "no cancel reached the gateway";

  // The gateway dies: every connection ends with a reset, as a killed process leaves them.
  auto killed_at = std::chrono::system_clock::now();
  gateway_->reset_sessions();
  // The page says why the session ended, not just "Disconnected"; how soon it was told is the
  // page's own record, not how soon the screen could be read.
  expect_screen({"Connect", "Connection lost"}, 15s, kToolbar, "killed");
  auto told = page().told_status("Connection lost");
  ASSERT_TRUE(told) << "the page was never told the session was lost";
  EXPECT_LT(std::chrono::duration<double>(*told - killed_at).count(), 15.0)
      << "seconds from the kill to the page";
  EXPECT_THAT(window_->shot("killed-page").text(), Reads("No open positions"));

  // The gateway is back on its port: "c" opens a new session with a new client id.
  int sessions = gateway_->sessions_started();
  ASSERT_NO_FATAL_FAILURE(connect_and_wait());
  EXPECT_GT(gateway_->sessions_started(), sessions);
}

TEST_F(IbkrWindow, LiveAccountIsRefusedUnlessAllowed) {
  start_gateway({"U222"});
  ASSERT_NO_FATAL_FAILURE(write_settings("U222"));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(window_->key("c"));
  expect_screen({"Error", "Connection failed", "live"}, 40s, kToolbar, "refused");
  EXPECT_FALSE(gateway_->wait_for(3, 0ms)) << "an order went out";
  window_->stop();

  ASSERT_NO_FATAL_FAILURE(write_settings("U222", true));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(window_->key("c"));
  expect_screen({"IBKR", "U222", "Live"}, 40s, kToolbar, "allowed");
}

}  // namespace
}  // namespace orvantix::e2e
