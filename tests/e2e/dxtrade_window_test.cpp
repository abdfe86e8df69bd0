// orvantix-gui end to end in a real window against the fake DXtrade server: first start and
// configuration, connect and watch, hotkeys, row Close and Cancel, short locates, the journal
// at window close, a lost stream and the reconnect, and the live-account guard.
#include <sqlite3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "tests/e2e/dxtrade_desk.hpp"
#include "tests/e2e/window_driver.hpp"

namespace orvantix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

MATCHER_P(Reads, word, "reads " + ::testing::PrintToString(word)) { return reads(arg, word); }

// The toolbar: name, connect button, status dot and text, account description.
constexpr std::array<int, 4> kToolbar{0, 0, 1000, 42};
// The middle of the tables' Action column, where the row buttons sit.
constexpr int kActionColumn = 960;

// A page expression, true when the orders table shows exactly `count` rows of `status`.
std::string orders_shown_as(const std::string& status, int count) {
  return fmt::format(R"(([...document.querySelectorAll('#orders-body tr')]
      .filter((row) => row.cells[7] && row.cells[7].textContent === '{}').length === {}))",
                     status, count);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

nlohmann::json body_of(const fakes::RecordedRequest& request) {
  return nlohmann::json::parse(request.body);
}

// Rows in the journal, or -1 when it cannot be read.
int journal_rows(const std::filesystem::path& db, const std::string& where = "") {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return -1;
  }
  int rows = -1;
  sqlite3_stmt* statement = nullptr;
  std::string sql = "SELECT COUNT(*) FROM orders" + (where.empty() ? "" : " WHERE " + where);
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    rows = sqlite3_column_int(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return rows;
}

class DxtradeWindow : public WindowTest {
 protected:
  // A returning trader: settings in config.toml, the login in the Secret Service.
  void write_settings(const std::string& extra_account_lines = "") {
    ASSERT_TRUE(desk_->write_returning_trader(folders_.config_file(), extra_account_lines));
  }

  void launch() { ASSERT_NO_FATAL_FAILURE(open_window(ORVANTIX_GUI_PROGRAM)); }

  void connect_and_wait() {
    ASSERT_TRUE(window_->key("c"));
    // Connected: the toolbar shows the broker label and the account; the tables fill.
    expect_screen({"dxTrade", "DEMO-A1", "AAPL", "25000.50", "WORKING"}, 40s, std::nullopt,
                  "connected");
  }

  // Shows the splash with "?" once the start-up's own has gone, and waits until the page has
  // it up and takes keys: it arms its key a moment after it shows, so the key that showed it
  // does not also dismiss it. The page's record of that showing goes to `showing`.
  void show_splash(SplashShowing* showing = nullptr) {
    ASSERT_NO_FATAL_FAILURE(let_splash_pass());
    std::size_t before = page().splash_showings().size();
    ASSERT_TRUE(window_->key("question"));
    std::vector<SplashShowing> showings;
    ASSERT_TRUE(
        eventually([&] { return (showings = page().splash_showings()).size() > before; }, 10s))
        << "\"?\" showed no splash";
    ASSERT_TRUE(page().let_page_run(100ms, 10s));
    if (showing) *showing = showings.back();
  }

  // Waits until the screen shows the splash covering the page (the shot kept in splash_shot_).
  void see_splash() {
    ASSERT_TRUE(eventually([&] { return window_->splash_up(&splash_shot_); }, 5s, 20ms))
        << "no splash on the screen";
  }

  // The showing of the splash that began at `shown`, once it has left the page.
  std::optional<SplashShowing> splash_gone(double shown) {
    std::optional<SplashShowing> gone;
    eventually(
        [&] {
          for (const SplashShowing& showing : page().splash_showings())
            if (showing.shown == shown && showing.hidden) gone = showing;
          return gone.has_value();
        },
        10s);
    return gone;
  }

  std::unique_ptr<DxtradeDesk> desk_ = std::make_unique<DxtradeDesk>();
  Shot splash_shot_;
};

TEST_F(DxtradeWindow, FirstStartConfiguresThroughTheDialogConnectsAndShowsTheAccount) {
  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_EQ(window_->title(), "orvantix v0.9.119 (a5539283)");
  std::cout << "[ info     ] the start-up splash was " << (window_->splash_up() ? "" : "no longer ")
            << "up at the first paint" << std::endl;
  ASSERT_NO_FATAL_FAILURE(show_splash());
  ASSERT_NO_FATAL_FAILURE(see_splash());
  EXPECT_THAT(splash_shot_.text(), Reads("Cycle theme"));

  // The first key only dismisses the splash: "c" must not try to connect. The key goes to a
  // showing the page has just put up, so the splash's own 4 s cannot run out first however long
  // the screen took to read the one before.
  int config_reads = page().calls_of("get_config");
  SplashShowing showing;
  ASSERT_NO_FATAL_FAILURE(show_splash(&showing));
  ASSERT_TRUE(window_->key("c"));
  EXPECT_TRUE(eventually([&] { return !window_->splash_up(); }, 10s))
      << "the splash still covers the page";
  auto gone = splash_gone(showing.shown);
  ASSERT_TRUE(gone && gone->fading) << "the splash never left the page";
  EXPECT_LT(*gone->fading - showing.shown, 4000)
      << "the key left the splash up: it went by its own timer";
  expect_screen({"Disconnected"}, 10s, kToolbar, "dismissed");
  EXPECT_THAT(window_->shot("not-connecting").text(kToolbar), Not(Reads("Error")));
  EXPECT_EQ(page().calls_of("get_config"), config_reads) << "the key went on to connect";
  EXPECT_EQ(page().calls_of("connect"), 0) << "the key went on to connect";

  // Escape opens the dialog with the focus in the Broker URL field.
  ASSERT_TRUE(window_->key("Escape"));
  expect_screen({"CONFIGURATION", "BROKER URL", "USERNAME"}, 10s, std::nullopt, "dialog");
  ASSERT_TRUE(window_->type(desk_->server.base_url() + "/"));
  ASSERT_TRUE(window_->key("Tab"));
  ASSERT_TRUE(window_->type("trader"));
  ASSERT_TRUE(window_->key("Tab"));
  ASSERT_TRUE(window_->type("s3cret-pass"));
  ASSERT_TRUE(window_->key("Tab Tab"));  // past the show/hide button
  ASSERT_TRUE(window_->type("A1"));
  ASSERT_TRUE(window_->key("Return"));
  expect_screen({"Config saved"}, 10s, kToolbar, "saved");

  // The login went to the Secret Service; the file holds neither part of it.
  std::string file = read_file(folders_.config_file());
  EXPECT_THAT(file, HasSubstr(desk_->server.base_url()));
  EXPECT_THAT(file, HasSubstr("A1"));
  EXPECT_THAT(file, Not(HasSubstr("s3cret-pass")));
  EXPECT_THAT(file, Not(HasSubstr("trader")));
  auto stored = core::load_credentials();
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  EXPECT_EQ(stored->username, "trader");
  EXPECT_EQ(stored->password, "s3cret-pass");

  ASSERT_NO_FATAL_FAILURE(connect_and_wait());
  auto login = desk_->requests_to("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_THAT(login[0].body, HasSubstr("s3cret-pass"));
  // The metrics bar and both tables, as a trader reads them.
  expect_screen({"100000.00", "12.50", "-3.25", "1500.00", "10.0", "189.50", "180.25"}, 10s,
                std::nullopt, "account");
}

TEST_F(DxtradeWindow, SplashStaysItsFourSecondsThenKeysTrade) {
  ASSERT_NO_FATAL_FAILURE(write_settings());
  ASSERT_NO_FATAL_FAILURE(launch());
  SplashShowing showing;
  ASSERT_NO_FATAL_FAILURE(show_splash(&showing));
  ASSERT_NO_FATAL_FAILURE(see_splash());
  // Gone by itself from the screen; how long it stayed up is the page's own record, timed by
  // the page's clock, not by how soon a screenshot could tell: soon after its four seconds.
  ASSERT_TRUE(eventually([&] { return !window_->splash_up(); }, 10s, 50ms)) << "the splash stayed";
  auto gone = splash_gone(showing.shown);
  ASSERT_TRUE(gone && gone->fading) << "the splash never left the page";
  double stayed_ms = *gone->fading - showing.shown;
  std::cout << "[ info     ] the splash stayed " << stayed_ms << " ms by the page's clock"
            << std::endl;
  EXPECT_GT(stayed_ms, 3000) << "the splash went before its 4 s";
  EXPECT_LT(stayed_ms, 6000) << "the splash stayed";
  ASSERT_NO_FATAL_FAILURE(connect_and_wait());

  ASSERT_TRUE(desk_->push(desk_frames::quote("AAPL", 189.5, 190.5)));
  // "b" puts the focus in the symbol field; Tab leaves it for the BUY button, so keys trade.
  ASSERT_TRUE(window_->key("b"));
  // The keyboard repeats a held key here: held in the symbol field, "z" fills it.
  ASSERT_TRUE(window_->hold("z", 1500ms));
  expect_screen({"ZZZZZ"}, 10s, std::array<int, 4>{420, 118, 150, 32}, "repeat");
  ASSERT_TRUE(window_->key("ctrl+a"));
  ASSERT_TRUE(window_->type("AAPL"));
  ASSERT_TRUE(window_->key("Tab"));
  expect_screen({"189.50", "190.50"}, 10s, std::nullopt, "quote");

  // Shift+! is a limit buy of 1 at the bid; held down it still sends one order.
  int released = page().keys_released(), placed = page().calls_of("place_order");
  ASSERT_TRUE(window_->hold("shift+exclam", 1500ms));
  ASSERT_TRUE(desk_->wait_for("/api/orders/single", 1, 10s));
  ASSERT_NO_FATAL_FAILURE(expect_one_order_for_the_held_key(released, placed));
  auto prechecks = desk_->requests_to("/api/prospectiveMetrics/orders/single");
  auto orders = desk_->requests_to("/api/orders/single");
  ASSERT_EQ(prechecks.size(), 1u);
  ASSERT_EQ(orders.size(), 1u);
  auto order = body_of(orders[0]);
  EXPECT_EQ(order["orderType"], "LIMIT");
  EXPECT_EQ(order["orderSide"], "BUY");
  EXPECT_EQ(order["limitPrice"], 189.5);
  EXPECT_EQ(order["quantity"], 1);
  EXPECT_EQ(order["timeInForce"], "DAY");
  EXPECT_EQ(order["accountId"], "A1");
  EXPECT_EQ(order["legs"][0]["symbol"], "AAPL");
  EXPECT_EQ(order["legs"][0]["instrumentId"], 42);
  EXPECT_EQ(order["legs"][0]["positionEffect"], "OPENING");
  EXPECT_EQ(body_of(prechecks[0]), order);
  expect_screen({"Bought 1 AAPL @ 189.5"}, 10s, std::nullopt, "bought");

  // Alt+1 sells 1 at the ask less 0.05, closing against the long position.
  ASSERT_TRUE(window_->key("alt+1"));
  ASSERT_TRUE(desk_->wait_for("/api/orders/single", 2, 10s));
  auto sell = body_of(desk_->requests_to("/api/orders/single")[1]);
  EXPECT_EQ(sell["orderSide"], "SELL");
  EXPECT_EQ(sell["limitPrice"], 190.45);
  EXPECT_EQ(sell["quantity"], -1);
  EXPECT_EQ(sell["legs"][0]["positionEffect"], "CLOSING");
  // The server reports the sell it took as working, so it counts against the close below for as
  // long as it works, however slow the machine is to get there. On the screen once applied.
  ASSERT_TRUE(
      desk_->push(desk_frames::orders({desk_frames::order("101", "55", "AAPL", "WORKING", 180.25),
                                       desk_frames::order("9002", "56", "AAPL", "WORKING", 190.45,
                                                          "2026-12-16T14:31:00Z", "SELL", 1)})));
  ASSERT_TRUE(page().wait_until(orders_shown_as("WORKING", 2), 10s))
      << "the reported sell is not on screen";

  // The row's Close button: the whole position less the closing sell of 1 still working,
  // priced at the ask less 0.05, so the two together never sell more than the position.
  auto row = window_->shot("rows").find_word("1895.00");
  ASSERT_TRUE(row) << "no position row on screen";
  ASSERT_TRUE(window_->click(kActionColumn, row->second));
  ASSERT_TRUE(desk_->wait_for("/api/orders/single", 3, 10s));
  auto close = body_of(desk_->requests_to("/api/orders/single")[2]);
  EXPECT_EQ(close["orderSide"], "SELL");
  EXPECT_EQ(close["quantity"], -9);
  EXPECT_EQ(close["limitPrice"], 190.45);
  EXPECT_EQ(close["legs"][0]["positionEffect"], "CLOSING");
  expect_screen({"Closed AAPL"}, 10s, std::nullopt, "closed");

  // The sell ends at the server, and the one order still working is the opening burst's.
  ASSERT_TRUE(
      desk_->push(desk_frames::orders({desk_frames::order("101", "55", "AAPL", "WORKING", 180.25),
                                       desk_frames::order("9002", "56", "AAPL", "CANCELLED", 190.45,
                                                          "2026-12-16T14:31:00Z", "SELL", 1)})));
  ASSERT_TRUE(page().wait_until(
      orders_shown_as("WORKING", 1) + " && " + orders_shown_as("CANCELLED", 1), 10s))
      << "the sell still shows working";

  // The working order's Cancel button.
  auto working = window_->shot("orders").find_word("WORKING");
  ASSERT_TRUE(working) << "no working order on screen";
  ASSERT_TRUE(window_->click(kActionColumn, working->second));
  ASSERT_TRUE(desk_->wait_for("/api/orders/cancel", 1, 10s));
  auto cancel = desk_->requests_to("/api/orders/cancel")[0];
  EXPECT_EQ(cancel.method, "DELETE");
  EXPECT_THAT(cancel.query(), HasSubstr("orderChainId=55"));
  EXPECT_THAT(cancel.query(), HasSubstr("accountId=A1"));
  EXPECT_EQ(desk_->requests_to("/api/orders/single").size(), 3u);
}

TEST_F(DxtradeWindow, ShortLocateShowsItsQuoteAndCountdownAndDeclinesOnceWhenItExpires) {
  ASSERT_NO_FATAL_FAILURE(write_settings());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(let_splash_pass());
  ASSERT_NO_FATAL_FAILURE(connect_and_wait());

  // "l" opens the pane with the focus in its symbol field; Enter requests.
  ASSERT_TRUE(window_->key("l"));
  expect_screen({"SHORT LOCATOR", "ABC"}, 10s, std::nullopt, "pane");
  ASSERT_TRUE(window_->type("gme"));
  ASSERT_TRUE(window_->key("Return"));
  ASSERT_TRUE(desk_->wait_for("/api/shortlocate/issue", 1, 10s));
  auto issue = desk_->requests_to("/api/shortlocate/issue")[0];
  EXPECT_THAT(issue.query(), HasSubstr("symbol=GME"));
  EXPECT_THAT(issue.query(), HasSubstr("quantity=100"));
  expect_screen({"Locate requested for GME"}, 10s, std::nullopt, "requested");

  // An offer for 25 s (to the whole second, as its text carries it): its countdown shows the
  // warning colour at 30 s and less, the urgent one at 10 s and less.
  auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 25s);
  // The same instant on the clock of the fake's records. Its clock is read first, so the
  // instant errs early, never late, by the time between the two readings.
  const auto fake_now = Clock::now();
  const auto expires_for_fake = fake_now + (expires - std::chrono::system_clock::now());
  ASSERT_TRUE(desk_->push(
      desk_frames::locate_update("L-77", "GME", "QUOTED", desk_frames::utc_text(expires))));
  const std::array<int, 4> countdown{900, 455, 100, 30};
  EXPECT_TRUE(eventually(
      [&] { return window_->shot("warning").colour_pixels(countdown, "#F0A030") > 0; }, 10s))
      << "no countdown in the warning colour";
  expect_screen({"GME", "Available", "$0.0125", "$1.25"}, 10s, std::nullopt, "quote-box");
  EXPECT_TRUE(eventually(
      [&] { return window_->shot("urgent").colour_pixels(countdown, "#FF4455") > 0; }, 15s))
      << "no countdown in the urgent colour";

  std::vector<Clock::time_point> declined_at;
  ASSERT_TRUE(eventually(
      [&] { return !(declined_at = desk_->arrival_times("/api/shortlocate/decline")).empty(); },
      20s))
      << "the expired offer was not declined";
  double declined_after_ms =
      std::chrono::duration<double, std::milli>(declined_at.front() - expires_for_fake).count();
  EXPECT_GE(declined_after_ms, 0) << "declined before the expiry";
  // Once: no second decline while the page's own timers run on past the first.
  ASSERT_TRUE(page().let_page_run(2500ms, 30s));
  auto declines = desk_->requests_to("/api/shortlocate/decline");
  ASSERT_EQ(declines.size(), 1u);
  EXPECT_THAT(declines[0].query(), HasSubstr("locateId=L-77"));
  EXPECT_TRUE(desk_->requests_to("/api/shortlocate/accept").empty());
}

TEST_F(DxtradeWindow, ServerTextWithMarkupShowsAsText) {
  desk_ = std::make_unique<DxtradeDesk>(DeskOptions{.order_symbol = "<b>X</b>"});
  ASSERT_NO_FATAL_FAILURE(write_settings());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(let_splash_pass());
  ASSERT_TRUE(window_->key("c"));
  expect_screen({"dxTrade", "<b>X</b>"}, 40s, std::nullopt, "markup");
}

TEST_F(DxtradeWindow, JournalKeepsEveryBatchAlsoWhenTheWindowClosesWithBatchesQueued) {
#if defined(__SANITIZE_ADDRESS__)
  // The check needs the program to have read every pushed batch off its socket before the
  // close key arrives, which holds at normal speed only: under AddressSanitizer the pump
  // falls seconds behind, and what it has not read is not the journal's to keep.
  GTEST_SKIP() << "timing holds only in the normal build";
#endif
  ASSERT_NO_FATAL_FAILURE(write_settings());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(let_splash_pass());
  ASSERT_NO_FATAL_FAILURE(connect_and_wait());
  // The opening orders came with the connect's sync, not as a batch; the first batch the
  // stream sends afterwards shows the journal at work.
  ASSERT_TRUE(desk_->push(
      desk_frames::orders({desk_frames::order("101", "55", "AAPL", "CANCELLED", 180.25)})));
  ASSERT_TRUE(eventually([&] { return journal_rows(folders_.journal_file()) == 1; }, 10s));

  // 200 batches of 25 orders each, pushed as fast as the stream takes them, and the window
  // closed with Ctrl+W as soon as the program has read them off its socket: what it has not
  // read yet (a slow machine falls behind) is not the journal's to keep.
  constexpr int kBatches = 200, kPerBatch = 25;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<std::string> records;
    for (int i = 0; i < kPerBatch; ++i) {
      int id = 1000 + batch * kPerBatch + i;
      records.push_back(
          desk_frames::order(std::to_string(id), std::to_string(id), "AAPL", "WORKING", 150 + i));
    }
    ASSERT_TRUE(desk_->push(desk_frames::orders(records)));
  }
  ASSERT_TRUE(desk_->wait_until_read("batches-sent", 60s));
  ASSERT_TRUE(window_->key("ctrl+w"));
  auto status = window_->child().wait(Clock::now() + 20s);
  ASSERT_TRUE(status) << "the window did not close";
  EXPECT_EQ(*status, 0);
  // The first batch, and every one pushed before the close.
  EXPECT_EQ(journal_rows(folders_.journal_file(), "order_id = '101' AND status = 'CANCELLED'"), 1);
  EXPECT_EQ(journal_rows(folders_.journal_file(), "CAST(order_id AS INTEGER) >= 1000"),
            kBatches * kPerBatch)
      << window_->child().error_text();
  EXPECT_EQ(journal_rows(folders_.journal_file(), "account_id = 'A1'"),
            journal_rows(folders_.journal_file()));
}

TEST_F(DxtradeWindow, LostStreamShowsTheSessionLostAndCReconnects) {
  ASSERT_NO_FATAL_FAILURE(write_settings());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(let_splash_pass());
  ASSERT_NO_FATAL_FAILURE(connect_and_wait());
  ASSERT_EQ(desk_->server.stream().upgrades().size(), 1u);

  auto lost_at = std::chrono::system_clock::now();
  desk_->server.stream().drop_all();
  // The page says why the session ended, not just "Disconnected"; how soon it was told is the
  // page's own record, not how soon the screen could be read.
  expect_screen({"Connect", "Connection lost"}, 10s, kToolbar, "lost");
  auto told = page().told_status("Connection lost");
  ASSERT_TRUE(told) << "the page was never told the session was lost";
  EXPECT_LT(std::chrono::duration<double>(*told - lost_at).count(), 10.0)
      << "seconds from the drop to the page";
  EXPECT_THAT(window_->shot("lost-page").text(), Reads("No open positions"));

  ASSERT_NO_FATAL_FAILURE(connect_and_wait());
  EXPECT_EQ(desk_->server.stream().upgrades().size(), 2u);
  EXPECT_EQ(desk_->requests_to("/api/auth/login").size(), 2u);
}

TEST_F(DxtradeWindow, LiveAccountIsRefusedUnlessAllowed) {
  desk_ = std::make_unique<DxtradeDesk>(DeskOptions{.paper = false});
  ASSERT_NO_FATAL_FAILURE(write_settings());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(let_splash_pass());
  ASSERT_TRUE(window_->key("c"));
  expect_screen({"Error", "Connection failed", "live"}, 40s, kToolbar, "refused");
  EXPECT_THAT(window_->shot("refused-page").text(), Reads("No open positions"));
  window_->stop();

  // Allowed in the settings, the same account connects.
  ASSERT_NO_FATAL_FAILURE(write_settings("allow_live = true\n"));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(let_splash_pass());
  ASSERT_TRUE(window_->key("c"));
  expect_screen({"dxTrade", "DEMO-A1", "Live"}, 40s, kToolbar, "allowed");
}

}  // namespace
}  // namespace orvantix::e2e
