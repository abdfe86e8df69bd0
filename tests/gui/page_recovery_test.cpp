// The count of the web process's ends over its window, and the texts that tell of them.
#include "gui/page_recovery.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <vector>

#include "gui/bridge_messages.hpp"

namespace orvantix::gui {
namespace {

using namespace std::chrono_literals;
using Clock = PageRecovery::Clock;

TEST(PageRecovery, GivesUpOnTheEndThatFillsItsWindowAndNeverLoadsAgainAfter) {
  struct Case {
    const char* name;
    std::size_t ends_allowed;
    // Offsets added to a fixed start, so each case is deterministic and no real time passes.
    std::vector<std::chrono::milliseconds> ends;  // since the first
    std::vector<AfterEnd> expected;
  };
  using enum AfterEnd;
  // With a 10 s window, in "a burst after a quiet spell" the end at 13 s sees those at 5 s and 12
  // s still inside it while 0 s has left, three ends reaching ends_allowed of 3, so it gives up;
  // in "given up stays given up" even an end an hour later is still GiveUp.
  const Case cases[] = {
      {"three in quick succession", 3, {0ms, 1s, 2s}, {Reload, Reload, GiveUp}},
      {"each past the window of the one before",
       3,
       {0ms, 11s, 22s, 33s},
       {Reload, Reload, Reload, Reload}},
      // An end exactly a window old no longer counts.
      {"the first falls out as the third comes", 3, {0ms, 9s, 10s}, {Reload, Reload, Reload}},
      {"a burst after a quiet spell", 3, {0ms, 5s, 12s, 13s}, {Reload, Reload, Reload, GiveUp}},
      {"given up stays given up", 2, {0ms, 1s, 1h}, {Reload, GiveUp, GiveUp}},
      {"one allowed", 1, {0ms}, {GiveUp}},
  };
  const Clock::time_point start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh PageRecovery per case, so no end carries over between cases.
    PageRecovery recovery({.ends_allowed = c.ends_allowed, .end_window = 10s});
    std::vector<AfterEnd> seen;
    for (auto at : c.ends) seen.push_back(recovery.ended(start + at));
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(PageRecovery, LinesNameWhatWebKitReportedAndWhatTheShellDoes) {
  // The limit of 1500 ms is written as "1.5 s" in the texts, and the ends allowed and window
  // reappear in the give-up texts below.
  PageRecovery recovery({.unresponsive_limit = 1500ms, .ends_allowed = 2, .end_window = 30s});
  struct Case {
    WebProcessEnd end;
    const char* reload;
    const char* notice;
  };
  const Case cases[] = {
      {WebProcessEnd::Crashed, "[gui] the page's web process crashed; loading the page again",
       "Page reloaded after it crashed"},
      {WebProcessEnd::ExceededMemory,
       "[gui] the page's web process exceeded its memory limit; loading the page again",
       "Page reloaded after it ran out of memory"},
      {WebProcessEnd::Unresponsive,
       "[gui] the page's web process stopped responding for 1.5 s and was ended; loading the "
       "page again",
       "Page reloaded after it stopped responding"},
      {WebProcessEnd::Terminated,
       "[gui] the page's web process was terminated; loading the page again",
       "Page reloaded after it was ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reload);
    EXPECT_EQ(end_line(c.end, AfterEnd::Reload, recovery), c.reload);
    EXPECT_EQ(reload_notice(c.end), c.notice);
    // The page reads the notice back whole from its own address.
    std::string location = reload_location(c.end);
    EXPECT_TRUE(is_page_location(location)) << location;
    const std::string prefix = std::string(kPageUri) + "?reloaded=";
    ASSERT_TRUE(location.starts_with(prefix)) << location;
    // A raw space, ampersand or hash after the prefix would split or cut the query, so each must
    // arrive escaped.
    EXPECT_EQ(location.find_first_of(" &#", prefix.size()), std::string::npos) << location;
    // g_uri_unescape_string returns a newly allocated string, released with g_free below.
    gchar* read_back = g_uri_unescape_string(location.c_str() + prefix.size(), nullptr);
    EXPECT_STREQ(read_back, c.notice);
    g_free(read_back);
  }

  recovery.ended(Clock::now());
  // Two ends at the same instant fill ends_allowed of 2, so the second gives up.
  ASSERT_EQ(recovery.ended(Clock::now()), AfterEnd::GiveUp);
  EXPECT_EQ(end_line(WebProcessEnd::Crashed, AfterEnd::GiveUp, recovery),
            "[gui] the page's web process crashed: 2 ends within 30 s; the page is not loaded "
            "again");
  // The window's own text names the end count, the window, the unresponsive limit, and that Ctrl+W
  // still closes it.
  std::string shown = given_up_text(WebProcessEnd::Unresponsive, recovery);
  EXPECT_NE(shown.find("ended 2 times within 30 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("stopped responding for 1.5 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Nothing on this screen is live"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Ctrl+W"), std::string::npos) << shown;
}

}  // namespace
}  // namespace orvantix::gui
