// What the page draws with effects in the real window, where WebKit draws it without
// compositing: the dialog's overlay dimming the page, the split handle under the pointer, while
// dragged, where it was dropped and where a drag as far as it goes stops, and the colours of the
// five themes. The splash's overlay and the locate countdown's colours have their checks in
// dxtrade_window_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/dxtrade_desk.hpp"
#include "tests/e2e/window_driver.hpp"

namespace orvantix::e2e {
namespace {

// A plain stretch of the toolbar, between the session status and the Locate button.
constexpr int kToolbarX = 600, kToolbarY = 20;
// The empty part of the orders table, where the page's own background shows.
constexpr int kPageX = 500, kPageY = 560;
// Inside the dialog's card, right of its fields.
constexpr int kCardX = 720, kCardY = 130;
// The column the split handle is looked for in, and the main area's rows.
constexpr int kHandleX = 500, kMainTop = 252, kMainBottom = 598;
constexpr int kHandleHeight = 5;
// However far the split is dragged, each table section keeps its header (26 px), its head row
// (22 px) and two rows (26 px each) in view.
constexpr int kLeastSection = 26 + 22 + 2 * 26;
constexpr const char* kAccent = "#5599FF";
constexpr const char* kBorder = "#2A2A2A";

// "#RRGGBB" of every pixel in column x of the shot, top to bottom; empty when unreadable.
std::vector<std::string> column(const Shot& shot, int x) {
  std::string text =
      command_output("timeout 20 convert " + shell_quoted(shot.file.string()) + " -crop 1x10000+" +
                     std::to_string(x) + "+0 -depth 8 txt:- 2>/dev/null");
  std::vector<std::string> colours;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with('#')) continue;  // the header
    auto at = line.find('#');
    if (at != std::string::npos) colours.push_back(line.substr(at, 7));
  }
  return colours;
}

// The top row of the first run of kHandleHeight rows of `colour` in the main area's column.
std::optional<int> handle_top(const Shot& shot, const std::string& colour) {
  std::vector<std::string> colours = column(shot, kHandleX);
  for (int y = kMainTop;
       y + kHandleHeight <= std::min<int>(kMainBottom, static_cast<int>(colours.size())); ++y) {
    bool run = true;
    for (int k = 0; k < kHandleHeight && run; ++k) run = colours[y + k] == colour;
    if (run) return y;
  }
  return std::nullopt;
}

// The dark channel of a pixel's colour: how far the overlay dims what lies under it.
int red_of(const std::string& colour) {
  return colour.size() == 7 ? std::stoi(colour.substr(1, 2), nullptr, 16) : 255;
}

class RenderingWindow : public WindowTest {
 protected:
  void launch_connected() {
    ASSERT_TRUE(desk_.write_returning_trader(folders_.config_file()));
    ASSERT_NO_FATAL_FAILURE(open_window(ORVANTIX_GUI_PROGRAM));
    ASSERT_NO_FATAL_FAILURE(let_splash_pass());
    ASSERT_TRUE(window_->key("c"));
    expect_screen({"dxTrade", "DEMO-A1"}, 40s, std::array<int, 4>{0, 0, 1000, 42}, "connected");
  }

  bool pointer_to(int x, int y, const std::string& buttons = "") {
    return run_quietly("xdotool mousemove --window " + window_->id() + " " + std::to_string(x) +
                       " " + std::to_string(y) + buttons);
  }

  DxtradeDesk desk_;
};

TEST_F(RenderingWindow, OverlaySplitHandleAndThemesDrawAsStyled) {
  ASSERT_NO_FATAL_FAILURE(launch_connected());

  // The dialog's overlay: the page under it goes nearly black, its card keeps the toolbar colour.
  ASSERT_TRUE(window_->key("Escape"));
  EXPECT_TRUE(eventually(
      [&] {
        Shot shot = window_->shot("dialog");
        return red_of(shot.pixel(kToolbarX, kToolbarY)) < 0x10 &&
               shot.pixel(kCardX, kCardY) == "#1C1C1C";
      },
      10s))
      << "no dimmed page with the dialog's card on it";
  ASSERT_TRUE(window_->key("Escape"));
  EXPECT_TRUE(eventually(
      [&] { return window_->shot("dialog-closed").pixel(kToolbarX, kToolbarY) == "#1C1C1C"; }, 10s))
      << "the page stayed dimmed after the dialog closed";

  // The split handle: a bar in the border colour, in the accent colour under the pointer and
  // while dragged, and where it was dropped once let go; dragged as far as it goes either way,
  // it stops where the table beyond it keeps its least height.
  std::optional<int> at;
  ASSERT_TRUE(eventually(
      [&] { return (at = handle_top(window_->shot("handle"), kBorder)).has_value(); }, 10s))
      << "no split handle in the main area";
  ASSERT_TRUE(pointer_to(kHandleX, *at + 2));
  EXPECT_TRUE(
      eventually([&] { return handle_top(window_->shot("handle-hover"), kAccent) == at; }, 10s))
      << "the handle under the pointer is not in the accent colour";
  // Within the room the split has at this size: about 70 px either way of the middle.
  const int moved_to = *at - 50;
  ASSERT_TRUE(run_quietly("xdotool mousedown 1"));
  ASSERT_TRUE(pointer_to(kHandleX, moved_to + 2));
  std::optional<int> dragged;
  EXPECT_TRUE(eventually(
      [&] {
        dragged = handle_top(window_->shot("handle-dragged"), kAccent);
        return dragged && std::abs(*dragged - moved_to) <= 3;
      },
      10s))
      << "the dragged handle is not drawn where the pointer took it (found it at "
      << (dragged ? std::to_string(*dragged) : "no row") << ", looked near " << moved_to << ")";
  ASSERT_TRUE(run_quietly("xdotool mouseup 1"));
  ASSERT_TRUE(pointer_to(100, kMainBottom - 10));
  std::optional<int> dropped;
  EXPECT_TRUE(eventually(
      [&] {
        dropped = handle_top(window_->shot("handle-dropped"), kBorder);
        return dropped && std::abs(*dropped - moved_to) <= 3;
      },
      10s))
      << "the dropped handle is not back in the border colour where it was let go";
  // As far as it goes up, then down, then back where it was, out of the way of the theme
  // checks' spot in the orders table.
  struct Drag {
    const char* name;
    int pointer_y;
    int stops_at;
    int slack;  // pixels either way: the stops are exact, a drag's end rounds
  };
  const Drag drags[] = {
      {"to the window's top", 0, kMainTop + kLeastSection, 0},
      {"to the window's bottom", kMainBottom + 20, kMainBottom - kLeastSection - kHandleHeight, 0},
      {"back to the middle", *at + 2, *at, 3},
  };
  int handle_y = dropped.value_or(moved_to);
  for (const Drag& drag : drags) {
    SCOPED_TRACE(drag.name);
    ASSERT_TRUE(pointer_to(kHandleX, handle_y + 2, " mousedown 1"));
    ASSERT_TRUE(pointer_to(kHandleX, drag.pointer_y));
    std::optional<int> stopped;
    EXPECT_TRUE(eventually(
        [&] {
          stopped = handle_top(window_->shot("handle-far"), kAccent);
          return stopped && std::abs(*stopped - drag.stops_at) <= drag.slack;
        },
        10s))
        << "the handle stopped at " << (stopped ? std::to_string(*stopped) : "no row")
        << ", not at " << drag.stops_at;
    ASSERT_TRUE(run_quietly("xdotool mouseup 1"));
    handle_y = stopped.value_or(drag.stops_at);
  }
  ASSERT_TRUE(pointer_to(100, kMainBottom - 10));

  // "t" cycles the themes: the toolbar and the page's background take each one's colours.
  struct Theme {
    const char* name;
    const char* toolbar;
    const char* page;
  };
  const Theme themes[] = {
      {"terminal", "#0D1A0D", "#000000"}, {"cyberpunk", "#1A0030", "#0A0014"},
      {"blood", "#200000", "#0D0000"},    {"metal", "#2A2A2A", "#1A1A1A"},
      {"default", "#1C1C1C", "#0D0D0D"},
  };
  for (const Theme& theme : themes) {
    SCOPED_TRACE(theme.name);
    ASSERT_TRUE(window_->key("t"));
    std::string toolbar, page;
    EXPECT_TRUE(eventually(
        [&] {
          Shot shot = window_->shot(std::string("theme-") + theme.name);
          toolbar = shot.pixel(kToolbarX, kToolbarY);
          page = shot.pixel(kPageX, kPageY);
          return toolbar == theme.toolbar && page == theme.page;
        },
        10s))
        << "toolbar " << toolbar << ", page " << page;
  }
}

}  // namespace
}  // namespace orvantix::e2e
