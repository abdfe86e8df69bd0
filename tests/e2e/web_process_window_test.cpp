// orvantix-gui in a real window whose page's web process dies or hangs while a DXtrade session
// is live: the page comes back live in a new web process without the session noticing, a hung
// one is ended and replaced, and one that keeps dying is no longer loaded, which the window
// says in plain words.
#include <signal.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "tests/e2e/dxtrade_desk.hpp"
#include "tests/e2e/window_driver.hpp"

namespace orvantix::e2e {
namespace {

using gui::test::kReloadAfterCrashLine;
using gui::test::kThirdEndLine;
using gui::test::lines_starting_with;

// The toolbar: name, connect button, status dot and text, account description.
constexpr std::array<int, 4> kToolbar{0, 0, 1000, 42};
// What the live page shows of the fake's session: the broker, the account, the position, the
// equity and the working order.
const std::vector<std::string> kLivePage{"dxTrade", "DEMO-A1", "AAPL", "25000.50", "WORKING"};

// The status text's room right of the broker's name in the toolbar.
constexpr std::array<int, 4> kBesideBroker{380, 20, 200, 26};

// How many colours the region w x h at x, y of `shot` holds; 0 when it cannot be read.
int colours_in(const Shot& shot, const std::array<int, 4>& r) {
  std::string count = command_output("timeout 20 convert " + shell_quoted(shot.file.string()) +
                                     " -crop " + std::to_string(r[2]) + "x" + std::to_string(r[3]) +
                                     "+" + std::to_string(r[0]) + "+" + std::to_string(r[1]) +
                                     " +repage -format %k info:- 2>/dev/null");
  return count.empty() ? 0 : std::atoi(count.c_str());
}

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

class WebProcessWindow : public WindowTest {
 protected:
  void TearDown() override {
    // A stopped web process would outlive the program that no longer kills it.
    if (stopped_) ::kill(stopped_, SIGKILL);
    WindowTest::TearDown();
  }

  void connect_live() {
    ASSERT_TRUE(desk_.write_returning_trader(folders_.config_file()));
    ASSERT_NO_FATAL_FAILURE(open_window(ORVANTIX_GUI_PROGRAM));
    ASSERT_NO_FATAL_FAILURE(let_splash_pass());
    ASSERT_TRUE(window_->key("c"));
    expect_screen(kLivePage, 40s, std::nullopt, "connected");
    ASSERT_EQ(logins(), 1u);
    ASSERT_EQ(desk_.server.stream().upgrades().size(), 1u);
  }

  std::size_t logins() const { return desk_.requests_to("/api/auth/login").size(); }

  pid_t web_process() { return gui::test::web_process_of(window_->child().pid()); }

  // Waits for a web process other than `old` to run the page; 0 when none came.
  pid_t replacement_of(pid_t old) {
    pid_t now = 0;
    eventually(
        [&] {
          now = web_process();
          return now != 0 && now != old;
        },
        60s);
    return now != old ? now : 0;
  }

  // Waits until the page runs in its new web process, its document up and its records read
  // again; false when it did not within a bound.
  bool page_up_again() {
    std::optional<std::string> failed;
    // The recorder finds nothing to watch while the new document is still being read.
    bool up = eventually([&] { return !(failed = page().attach(20s)); }, 60s, 50ms);
    if (!up) std::cout << "the reloaded page's records cannot be read: " << *failed << std::endl;
    return up;
  }

  // Once the page is back in a new web process: the fake's session on screen, with the status
  // saying why the page started afresh.
  void expect_back_live(const std::string& notice) {
    ASSERT_TRUE(page_up_again());
    std::vector<std::string> words = kLivePage;
    words.push_back(notice);
    expect_screen(words, 40s, std::nullopt, "back-live");
  }

  // The session the native side holds went on as it was: no second login, no new stream.
  void expect_session_untouched() {
    EXPECT_EQ(logins(), 1u) << "the program logged in again";
    EXPECT_EQ(desk_.server.stream().upgrades().size(), 1u) << "the program opened another stream";
  }

  DxtradeDesk desk_;
  pid_t stopped_ = 0;
};

TEST_F(WebProcessWindow, KilledWebProcessGivesBackALivePageThatTrades) {
  ASSERT_NO_FATAL_FAILURE(connect_live());
  const pid_t first = web_process();
  ASSERT_NE(first, 0) << "no web process under the program";

  // For the figure: the status beside "dxTrade" is blank toolbar until the notice is drawn
  // there, which only the reloaded page, drawn live from the session's state, does.
  const bool blank_before = colours_in(window_->shot("before-kill"), kBesideBroker) <= 2;
  const auto killed_at = Clock::now();
  const auto killed_at_wall = std::chrono::system_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_NE(replacement_of(first), 0) << "no new web process came\n" << window_->error_tail();
  const double new_process_s = seconds_since(killed_at);
  std::optional<double> painted_s;
  if (blank_before &&
      eventually([&] { return colours_in(window_->shot("notice-paint"), kBesideBroker) > 8; }, 40s,
                 20ms))
    painted_s = seconds_since(killed_at);
  ASSERT_TRUE(page_up_again());
  // The page's own state, read through the inspector, then the screen as a trader reads it.
  ASSERT_TRUE(page().wait_until(
      "document.getElementById('status-text').textContent.includes('Page reloaded') && "
      "document.querySelectorAll('#orders-body tr').length > 0 && "
      "document.querySelectorAll('#positions-body tr').length > 0",
      40s))
      << "the reloaded page never drew the session";
  // When the new page began, by its own clock (the same as system_clock).
  auto origin = page().read("performance.timeOrigin");
  const double page_began_s =
      origin.is_number()
          ? origin.get<double>() / 1000.0 -
                std::chrono::duration<double>(killed_at_wall.time_since_epoch()).count()
          : -1;
  bool found = false;
  std::string text = window_->wait_for_text(kLivePage, &found, 40s, std::nullopt, "back-live");
  EXPECT_TRUE(found) << text;
  std::cout << "[ info     ] from the killed web process: a new one after " << new_process_s
            << " s, the new page began after " << page_began_s << " s, its live status painted "
            << (painted_s ? "after " + std::to_string(*painted_s) + " s" : "unmeasured")
            << std::endl;
  expect_screen({"dxTrade", "Page reloaded after it crashed"}, 20s, kToolbar, "notice");

  // The trader carries on, once the reloaded page's start-up splash has gone (it takes the first
  // key): a symbol, its quote, and the limit-buy hotkey's order at the fake.
  ASSERT_NO_FATAL_FAILURE(let_splash_pass());
  ASSERT_TRUE(window_->key("b"));
  ASSERT_TRUE(window_->type("AAPL"));
  ASSERT_TRUE(window_->key("Tab"));
  ASSERT_TRUE(desk_.push(desk_frames::quote("AAPL", 189.5, 190.5)));
  expect_screen({"189.50", "190.50"}, 20s, std::nullopt, "quote");
  ASSERT_TRUE(window_->key("shift+exclam"));
  ASSERT_TRUE(desk_.wait_for("/api/orders/single", 1, 20s)) << "the hotkey's order never came";
  auto order = nlohmann::json::parse(desk_.requests_to("/api/orders/single")[0].body);
  EXPECT_EQ(order["orderSide"], "BUY");
  EXPECT_EQ(order["limitPrice"], 189.5);
  expect_screen({"Bought 1 AAPL @ 189.5"}, 20s, std::nullopt, "bought");
  // The session's locate destinations, which the stream sent once at the connect.
  ASSERT_TRUE(window_->key("l"));
  expect_screen({"SHORT LOCATOR", "ABC"}, 20s, std::nullopt, "locate-pane");

  expect_session_untouched();
  std::string errors = window_->child().error_text();
  EXPECT_EQ(lines_starting_with(errors, kReloadAfterCrashLine), 1u) << errors;
  EXPECT_EQ(lines_starting_with(errors, "[gui] the page's web process"), 1u) << errors;
}

// A hung page: WebKit finds it unresponsive when a key goes unanswered; a page nobody touches
// leaves the shell's deliveries (the next quote) unanswered instead.
TEST_F(WebProcessWindow, StoppedWebProcessIsEndedAndReplaced) {
  ASSERT_NO_FATAL_FAILURE(connect_live());
  struct Case {
    const char* name;
    std::function<bool()> nudge;
  };
  const Case cases[] = {
      {"a key the page never answers", [this] { return window_->key("b"); }},
      {"a quote the page never takes",
       [this] { return desk_.push(desk_frames::quote("AAPL", 189.25, 190.75)); }},
  };
  std::size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t hung = web_process();
    ASSERT_NE(hung, 0) << "no web process under the program";
    ASSERT_EQ(::kill(hung, SIGSTOP), 0);
    stopped_ = hung;
    ASSERT_TRUE(c.nudge());
    ASSERT_NE(replacement_of(hung), 0) << "the stopped web process was never replaced\n"
                                       << window_->error_tail();
    EXPECT_TRUE(eventually([&] { return ::kill(hung, 0) != 0; }, 20s))
        << "the stopped web process still runs beside its replacement";
    stopped_ = 0;
    ASSERT_NO_FATAL_FAILURE(expect_back_live("Page reloaded"));
    expect_screen({"Page reloaded after it stopped responding"}, 20s, kToolbar, "notice");
    ++ended;
    expect_session_untouched();
    std::string errors = window_->child().error_text();
    EXPECT_EQ(lines_starting_with(errors,
                                  "[gui] the page's web process stopped responding for 5 s and was "
                                  "ended; loading the page again"),
              ended)
        << errors;
  }
}

TEST_F(WebProcessWindow, PageThatKeepsDyingIsNoLongerLoadedAndTheWindowSaysSo) {
  ASSERT_NO_FATAL_FAILURE(connect_live());
  // The third end within a minute is the last. Each comes once the page runs again: WebKit
  // aborts the whole program when a web process dies before it has told WebKit its pid.
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    if (end > 1) {
      ASSERT_TRUE(page_up_again());
    }
    const pid_t running = web_process();
    ASSERT_NE(running, 0) << "no web process under the program\n" << window_->error_tail();
    ASSERT_EQ(::kill(running, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return web_process() != running; }, 20s));
  }
  expect_screen({"The page has stopped", "ended 3 times within 60 s", "crashed",
                 "Nothing on this screen is live", "Ctrl+W"},
                40s, std::nullopt, "given-up");
  EXPECT_EQ(web_process(), 0) << "the page was loaded again";
  std::string errors = window_->child().error_text();
  EXPECT_EQ(lines_starting_with(errors, kReloadAfterCrashLine), 2u) << errors;
  EXPECT_EQ(lines_starting_with(errors, kThirdEndLine), 1u) << errors;
  expect_session_untouched();

  // The window still closes from the keyboard, as the page's Ctrl+W did.
  ASSERT_TRUE(window_->key("ctrl+w"));
  auto status = window_->child().wait(Clock::now() + 20s);
  ASSERT_TRUE(status) << "the window did not close";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace orvantix::e2e
