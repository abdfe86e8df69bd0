// The shell in a real window under Xvfb: the test page served from our scheme under the
// policy, command calls and events through the real bridge, refused navigation, dropped
// stale replies, and closing through the shell ending the process with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/records.hpp"
#include "gui_process.hpp"
#include "harness_reports.hpp"

namespace orvantix::gui::test {
namespace {

using core::JsonValue;

// The windows of process `pid` on the screen: its window, and a menu while one is up.
std::size_t visible_windows(pid_t pid) {
  std::string ids =
      command_output("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
  return ids.empty() ? 0 : static_cast<std::size_t>(std::count(ids.begin(), ids.end(), '\n') + 1);
}

// Right-clicks the page, and answers once the page has seen the click: the web view asks for
// its own menu right after that.
bool right_click(Child& child, const std::string& window, Reports& into) {
  command_output("xdotool mousemove --window " + window + " 500 300 click 3");
  return read_reports_until(child, "contextmenu", Clock::now() + std::chrono::seconds(10), into);
}

// One run of the harness shared by every check: the page runs all its checks over three
// page loads and reports each, then the test right-clicks it and closes the window with the
// page's Ctrl+W.
struct HarnessRun {
  Reports reports;
  bool done = false;
  std::string title;
  std::string geometry;
  std::string size_hints;
  bool menu_shown = false;
  std::optional<int> exit_status;
  std::string errors;
};

HarnessRun& harness_run() {
  static HarnessRun* run = [] {
    auto* result = new HarnessRun;
    Scratch scratch;
    // With -d: the shell's refusals are then written to standard error.
    Child child(ORVANTIX_SHELL_HARNESS, {"-d"},
                {{"HOME", scratch.path().string()},
                 {"APPDATA", scratch.path().string()},
                 {"TMPDIR", scratch.path().string()}});
    if (!child.started()) return result;
    result->done =
        read_reports_until(child, "done", Clock::now() + std::chrono::seconds(60), result->reports);
    std::string window = find_window(child.pid(), 10);
    if (!window.empty()) {
      result->title = command_output("xdotool getwindowname " + window);
      result->geometry = command_output("xdotool getwindowgeometry " + window + " | grep Geometry");
      result->size_hints = command_output("xprop -id " + window + " WM_NORMAL_HINTS");
      command_output("xdotool windowfocus --sync " + window + " key n");
      read_reports_until(child, "popup", Clock::now() + std::chrono::seconds(10), result->reports);
      // With the debug switch the web view's own menu comes up; Escape closes it again.
      if (right_click(child, window, result->reports)) {
        for (auto until = Clock::now() + std::chrono::seconds(10);
             !result->menu_shown && Clock::now() < until;) {
          result->menu_shown = visible_windows(child.pid()) > 1;
          if (!result->menu_shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      command_output("xdotool key Escape");
      command_output("xdotool windowfocus --sync " + window + " key ctrl+w");
    }
    result->exit_status = child.wait(Clock::now() + std::chrono::seconds(15));
    result->errors = child.error_text();
    return result;
  }();
  return *run;
}

std::vector<JsonValue> reports_of(const std::string& topic) {
  std::vector<JsonValue> found;
  auto [from, to] = harness_run().reports.equal_range(topic);
  for (auto at = from; at != to; ++at) found.push_back(at->second);
  return found;
}

class BridgeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(harness_run().done) << "the test page did not finish; standard error:\n"
                                    << harness_run().errors;
  }
};

TEST_F(BridgeWindow, OpensAtItsSizeWithTheTitleSetBySetup) {
  EXPECT_EQ(harness_run().title, "orvantix v0.9.119 (a5539283)");
  EXPECT_NE(harness_run().geometry.find("1000x620"), std::string::npos) << harness_run().geometry;
  EXPECT_NE(harness_run().size_hints.find("minimum size: 900 by 500"), std::string::npos)
      << harness_run().size_hints;
  EXPECT_EQ(harness_run().size_hints.find("maximum size"), std::string::npos)
      << harness_run().size_hints;
}

TEST_F(BridgeWindow, PageScriptsRunInFileOrderWithTheirStyles) {
  ASSERT_EQ(reports_of("files").size(), 1u);
  EXPECT_EQ(reports_of("files")[0], JsonValue::parse(R"(["10-report","20-checks"])"));
  ASSERT_EQ(reports_of("style").size(), 1u);
  EXPECT_EQ(reports_of("style")[0], "rgb(1, 2, 3)");
}

TEST_F(BridgeWindow, OnlyTheHashedInlineScriptRuns) {
  EXPECT_FALSE(reports_of("inline").empty());
  EXPECT_TRUE(reports_of("unhashed").empty());
  EXPECT_TRUE(reports_of("attribute-handler").empty());
  std::vector<std::string> refused;
  for (const JsonValue& violation : reports_of("violation"))
    refused.push_back(violation.value("directive", ""));
  // The inserted script and the handler attribute, each refused by the policy.
  EXPECT_GE(std::count(refused.begin(), refused.end(), "script-src-elem"), 1)
      << testing::PrintToString(refused);
  EXPECT_GE(std::count(refused.begin(), refused.end(), "script-src-attr"), 1)
      << testing::PrintToString(refused);
}

TEST_F(BridgeWindow, ACommandAnswersThroughTheBridge) {
  ASSERT_EQ(reports_of("version").size(), 1u);
  EXPECT_EQ(reports_of("version")[0], "0.9.119 (a5539283)");
  ASSERT_EQ(reports_of("concurrent").size(), 1u);
  EXPECT_EQ(reports_of("concurrent")[0], JsonValue::parse("[300,100,200,0]"));
}

TEST_F(BridgeWindow, UnknownNamesAreRejectedWithAText) {
  auto unknown = reports_of("unknown");
  ASSERT_EQ(unknown.size(), 3u);
  for (const JsonValue& report : unknown) {
    SCOPED_TRACE(report.dump());
    EXPECT_FALSE(report.contains("resolved"));
    EXPECT_EQ(report.value("type", ""), "string");
    EXPECT_EQ(report.value("error", ""), "command " + report.value("name", "") + " not found");
  }
}

// 100,000 levels of nesting in the posted text and a lone surrogate as the page's JSON.stringify
// writes it ("AB\ud800"): each call is answered with an error naming what did not read, and the
// bridge goes on.
TEST_F(BridgeWindow, ACallWhoseArgumentsDoNotReadIsAnsweredWithAnError) {
  ASSERT_EQ(reports_of("unreadable").size(), 1u);
  JsonValue unreadable = reports_of("unreadable")[0];
  SCOPED_TRACE(unreadable.dump());
  EXPECT_TRUE(unreadable["deep"]
                  .value("error", "")
                  .starts_with("invalid message for command `save_config`: nesting deeper than 128 "
                               "levels at line 1 column "));
  EXPECT_TRUE(unreadable["surrogate"]
                  .value("error", "")
                  .starts_with("invalid message for command `save_theme`: syntax error while "
                               "parsing value - invalid string: surrogate "
                               "U+D800..U+DBFF must be followed by U+DC00..U+DFFF"));
  EXPECT_EQ(unreadable["after"].value("value", ""), "0.9.119 (a5539283)");
}

TEST_F(BridgeWindow, EventsArriveInOrderBeforeTheReplyThatFollowsThem) {
  ASSERT_EQ(reports_of("events").size(), 1u);
  JsonValue events = reports_of("events")[0];
  JsonValue expected = JsonValue::array();
  for (int n = 0; n < 200; ++n) expected.push_back(n);
  EXPECT_EQ(events["seen"], expected);
  EXPECT_EQ(events["seenToo"], expected);
  EXPECT_TRUE(events["nullPayload"].is_null()) << events["nullPayload"];
  EXPECT_EQ(events["emitted"], 200);
}

TEST_F(BridgeWindow, StateUpdatesThatMustArriveAllArriveInOrder) {
  ASSERT_EQ(reports_of("states").size(), 1u);
  JsonValue report = reports_of("states")[0];
  std::vector<int> seen = report["seen"].get<std::vector<int>>();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) &&
              std::adjacent_find(seen.begin(), seen.end()) == seen.end())
      << report.dump();
  // The newest always arrives; so does each one marked to.
  std::vector<int> required = report["always"].get<std::vector<int>>();
  required.push_back(49);
  for (int n : required) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), n), seen.end()) << n << " in " << report.dump();
  }
}

TEST_F(BridgeWindow, OnlyThePageAssetsAreServed) {
  std::map<std::string, JsonValue> by_path;
  for (const JsonValue& report : reports_of("fetch")) by_path[report.value("path", "")] = report;
  ASSERT_EQ(by_path.size(), 4u);
  for (std::string path : {"/other.txt", "/", "/index.html.br"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(by_path[path].value("failed", false)) << by_path[path];
  }
  EXPECT_EQ(by_path["/styles.css"].value("status", 0), 200);
}

TEST_F(BridgeWindow, NavigationAwayAndNewWindowsAreRefused) {
  ASSERT_EQ(reports_of("navigation").size(), 1u);
  JsonValue navigation = reports_of("navigation")[0];
  EXPECT_EQ(navigation.value("href", ""), "orvantix://app/index.html");
  ASSERT_EQ(reports_of("popup").size(), 1u);
  EXPECT_TRUE(reports_of("popup")[0]["opened"].is_null()) << reports_of("popup")[0];
  // Refused by the shell itself, not only left undone by the page.
  EXPECT_NE(harness_run().errors.find("[gui] refused navigation to https://example.com/"),
            std::string::npos)
      << harness_run().errors;
  EXPECT_NE(harness_run().errors.find("[gui] refused a new window for https://example.com/"),
            std::string::npos)
      << harness_run().errors;
}

TEST_F(BridgeWindow, AReplyForAnEarlierPageLoadIsDropped) {
  ASSERT_EQ(reports_of("stale").size(), 1u);
  EXPECT_EQ(reports_of("stale")[0], "fresh");
}

// The web view's own menu offers Back and Reload, and a reload starts the page afresh in the
// middle of a session: only the debug switch, which brings the developer tools, lets it up.
TEST_F(BridgeWindow, WithTheDebugSwitchARightClickOpensTheWebViewsMenu) {
  EXPECT_TRUE(harness_run().menu_shown);
}

TEST(BridgeWindowWithoutDebug, ARightClickOpensNoMenu) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run";
  Scratch scratch;
  Child child(ORVANTIX_SHELL_HARNESS, {},
              {{"HOME", scratch.path().string()},
               {"APPDATA", scratch.path().string()},
               {"TMPDIR", scratch.path().string()}});
  ASSERT_TRUE(child.started());
  Reports reports;
  ASSERT_TRUE(read_reports_until(child, "done", Clock::now() + std::chrono::seconds(60), reports))
      << child.error_text();
  std::string window = find_window(child.pid(), 10);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(right_click(child, window, reports)) << "the page never saw the click";
  // A menu holds the keyboard: the key reaches the page only when none came up.
  command_output("xdotool windowfocus --sync " + window + " key n");
  EXPECT_TRUE(read_reports_until(child, "popup", Clock::now() + std::chrono::seconds(10), reports))
      << "the key went to a menu";
  EXPECT_EQ(visible_windows(child.pid()), 1u);
  command_output("xdotool key Escape");
  command_output("xdotool windowfocus --sync " + window + " key ctrl+w");
  EXPECT_EQ(child.wait(Clock::now() + std::chrono::seconds(15)), std::optional<int>(0));
}

TEST_F(BridgeWindow, ClosingTheWindowEndsTheProcessWithStatusZero) {
  ASSERT_TRUE(harness_run().exit_status.has_value()) << "still running after Ctrl+W";
  EXPECT_EQ(*harness_run().exit_status, 0) << harness_run().errors;
}

}  // namespace
}  // namespace orvantix::gui::test
