// Drives orvantix-gui in a real X window: starts it with scratch folders, finds its window by
// title, sends real key presses through xdotool, takes screenshots and reads their text, and
// reads what the page recorded of itself.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/page_records.hpp"
#include "tests/gui/gui_process.hpp"

namespace orvantix::e2e {

using gui::test::Child;
using gui::test::Clock;
using gui::test::command_output;
using namespace std::chrono_literals;

// Quotes a text for /bin/sh.
inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Every tool gets 20 s: import, for one, can wait forever on a window that went away.
inline bool run_quietly(const std::string& command) {
  return std::system(("timeout 20 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits until `done` holds, checking every `step`; false only when a check begun after `limit`
// failed too. A check may take seconds on a busy machine (a screenshot and its reading): one
// begun before the limit and ended after it does not end the wait.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 100ms) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    bool last = Clock::now() >= deadline;
    if (done()) return true;
    if (last) return false;
    std::this_thread::sleep_for(step);
  }
}

// Text as OCR reads it, folded so that what it confuses compares equal: blanks go, and the
// page font's dotted zero (read as 6 or 8), the digit one and the small L, five and S fold
// into one each. Expected words go through the same folding.
inline std::string folded(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case ' ':
      case '\n':
      case '\t': break;
      case '6':
      case '8':
      case 'O':
      case 'o': out += '0'; break;
      case 'l':
      case 'I':
      case '|':
      case 'i': out += '1'; break;
      case 'S':
      case 's': out += '5'; break;
      default: out += c;
    }
  }
  return out;
}

// Whether OCR text reads `word`, up to the folding above.
inline bool reads(const std::string& text, const std::string& word) {
  return folded(text).find(folded(word)) != std::string::npos;
}

// The folders one program run keeps to itself: HOME, TMPDIR and APPDATA, and where its
// screenshots go. Screenshots stay after the run when ORVANTIX_E2E_SHOTS names a folder.
class RunFolders {
 public:
  RunFolders() {
    home = scratch_.path() / "home";
    tmp = scratch_.path() / "tmp";
    appdata = scratch_.path() / "appdata";
    for (const auto& dir : {home, tmp, appdata}) std::filesystem::create_directories(dir);
    const char* kept = std::getenv("ORVANTIX_E2E_SHOTS");
    shots = kept && *kept ? std::filesystem::path(kept) : scratch_.path() / "shots";
    std::filesystem::create_directories(shots);
  }
  std::filesystem::path settings_dir() const { return appdata / "orvantix"; }
  std::filesystem::path config_file() const { return settings_dir() / "config.toml"; }
  std::filesystem::path journal_file() const { return settings_dir() / "orders.db"; }

  std::filesystem::path home, tmp, appdata, shots;

 private:
  gui::test::Scratch scratch_;
};

// One screenshot of the window.
struct Shot {
  std::filesystem::path file;
  int colours = 0;
  // "#RRGGBB" of one pixel, or empty when it cannot be read.
  std::string pixel(int x, int y) const {
    std::string text = command_output("timeout 20 convert " + shell_quoted(file.string()) +
                                      " -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                                      " -depth 8 txt:- 2>/dev/null | tail -n 1");
    auto at = text.find('#');
    return at == std::string::npos ? std::string() : text.substr(at, 7);
  }
  // How many pixels of the region w x h at x, y have exactly the colour "#RRGGBB".
  int colour_pixels(const std::array<int, 4>& r, const std::string& colour) const {
    std::string histogram =
        command_output("convert " + shell_quoted(file.string()) + " -crop " + std::to_string(r[2]) +
                       "x" + std::to_string(r[3]) + "+" + std::to_string(r[0]) + "+" +
                       std::to_string(r[1]) + " -format %c histogram:info:- 2>/dev/null");
    std::istringstream lines(histogram);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(colour) != std::string::npos) return std::atoi(line.c_str());
    }
    return 0;
  }
  // The text tesseract reads in the shot, or in the region w x h at x, y of it. With `enough`,
  // the second read is skipped when the first already satisfies it.
  std::string text(std::optional<std::array<int, 4>> region = std::nullopt,
                   const std::function<bool(const std::string&)>& enough = nullptr) const {
    std::string crop;
    if (region) {
      const auto& r = *region;
      crop = " -crop " + std::to_string(r[2]) + "x" + std::to_string(r[3]) + "+" +
             std::to_string(r[0]) + "+" + std::to_string(r[1]) + " +repage";
    }
    // Light text on a dark page, read twice: cut at a grey level, which keeps the cards of the
    // overlays and drops the page they dim, and grey negated, which keeps minus signs and
    // dots the cut loses. Enlarged, tesseract reads the monospace font; one thread keeps it
    // quick on a busy machine.
    std::string both;
    for (const char* steps : {" -colorspace Gray -resize 200% -threshold 30% -negate ",
                              " -colorspace Gray -negate -resize 200% "}) {
      auto prepared = file;
      prepared.replace_extension(".ocr.png");
      if (!run_quietly("convert " + shell_quoted(file.string()) + crop + steps +
                       shell_quoted(prepared.string())))
        return {};
      both += command_output("OMP_THREAD_LIMIT=1 timeout 30 tesseract " +
                             shell_quoted(prepared.string()) + " - --psm 6 2>/dev/null");
      both += "\n";
      if (enough && enough(both)) break;
    }
    return both;
  }
  // The window position of the middle of the `nth` word (1 = first) that reads `word`, up to
  // the folding of reads(), for a click.
  std::optional<std::pair<int, int>> find_word(const std::string& word, int nth = 1) const {
    auto prepared = file;
    prepared.replace_extension(".ocr.png");
    if (!run_quietly("convert " + shell_quoted(file.string()) +
                     " -colorspace Gray -resize 200% -threshold 30% -negate " +
                     shell_quoted(prepared.string())))
      return std::nullopt;
    std::string table =
        command_output("OMP_THREAD_LIMIT=1 timeout 30 tesseract " +
                       shell_quoted(prepared.string()) + " - --psm 11 tsv 2>/dev/null");
    // Columns: level page block paragraph line word left top width height confidence text.
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      std::istringstream fields(line);
      std::string cell;
      while (std::getline(fields, cell, '\t')) cells.push_back(cell);
      if (cells.size() < 12 || folded(cells[11]) != folded(word)) continue;
      if (--nth > 0) continue;
      int left = std::atoi(cells[6].c_str()), top = std::atoi(cells[7].c_str());
      int width = std::atoi(cells[8].c_str()), height = std::atoi(cells[9].c_str());
      return std::pair{(left + width / 2) / 2, (top + height / 2) / 2};
    }
    return std::nullopt;
  }
};

// orvantix-gui running in its window.
class GuiWindow {
 public:
  GuiWindow(const std::string& program, const RunFolders& folders,
            std::vector<std::string> arguments = {},
            std::map<std::string, std::string> extra_environment = {})
      : folders_(folders) {
    std::map<std::string, std::string> environment{
        {"HOME", folders.home.string()},
        {"TMPDIR", folders.tmp.string()},
        {"APPDATA", folders.appdata.string()},
        {"XDG_CONFIG_HOME", (folders.home / ".config").string()},
        {"XDG_DATA_HOME", (folders.home / ".local/share").string()},
        {"XDG_CACHE_HOME", (folders.home / ".cache").string()},
    };
    for (auto& [name, value] : extra_environment) environment[name] = value;
    started_at_ = Clock::now();
    child_ = std::make_unique<Child>(program, arguments, environment);
  }

  Child& child() { return *child_; }
  Clock::time_point started_at() const { return started_at_; }

  // Finds the window by its title; false when it did not appear within `seconds`.
  bool find(int seconds = 30) {
    // xdotool's search can fail on a window that comes or goes while it looks; look again.
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      window_ =
          command_output("timeout " + std::to_string(seconds) +
                         " xdotool search --sync --name '^orvantix v0' 2>/dev/null | head -n 1");
      if (!window_.empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  const std::string& id() const { return window_; }
  std::string title() const {
    return command_output("timeout 10 xdotool getwindowname " + window_ + " 2>/dev/null");
  }
  bool exists() const { return run_quietly("xdotool getwindowname " + window_); }

  // A screenshot, or one with 0 colours when the window cannot be read.
  Shot shot(const std::string& name) {
    Shot shot{folders_.shots / (std::to_string(++shots_) + "-" + name + ".png"), 0};
    if (!run_quietly("import -window " + window_ + " " + shell_quoted(shot.file.string())))
      return shot;
    std::string colours = command_output("timeout 20 identify -format %k " +
                                         shell_quoted(shot.file.string()) + " 2>/dev/null");
    shot.colours = colours.empty() ? 0 : std::atoi(colours.c_str());
    return shot;
  }

  // Polls screenshots until the page is painted: more than a handful of colours.
  std::optional<Shot> wait_painted(std::chrono::milliseconds limit = 30s) {
    std::optional<Shot> painted;
    eventually(
        [&] {
          Shot s = shot("paint");
          if (s.colours > 16) painted = s;
          return painted.has_value();
        },
        limit, 50ms);
    return painted;
  }

  // Whether the hotkey splash covers the page: its overlay darkens the toolbar to near black.
  bool splash_up(Shot* kept = nullptr) {
    Shot s = shot("splash");
    if (kept) *kept = s;
    std::string colour = s.pixel(900, 20);
    return colour.size() == 7 && std::stoi(colour.substr(1, 2), nullptr, 16) < 0x10;
  }

  // Polls screenshots (of a region, or all) until their text holds every one of `words`.
  // Returns the last text read either way; `found` tells which. It gives up only after three
  // readings at least, the last begun after `limit`, however long each takes on a busy machine.
  std::string wait_for_text(const std::vector<std::string>& words, bool* found,
                            std::chrono::milliseconds limit = 15s,
                            std::optional<std::array<int, 4>> region = std::nullopt,
                            const std::string& name = "text") {
    auto deadline = Clock::now() + limit;
    std::string text;
    auto reads_all = [&](const std::string& read) {
      for (const auto& word : words)
        if (!reads(read, word)) return false;
      return true;
    };
    for (int readings = 1;; ++readings) {
      bool last = Clock::now() >= deadline && readings >= 3;
      text = shot(name).text(region, reads_all);
      bool all = reads_all(text);
      if (all || last) {
        *found = all;
        return text;
      }
      std::this_thread::sleep_for(150ms);
    }
  }

  // Real key presses into the focused window, each an xdotool key name such as "c",
  // "Escape", "shift+exclam" or "ctrl+w".
  bool key(const std::string& keys) {
    return run_quietly("xdotool windowfocus --sync " + window_ + " key --delay 40 " + keys);
  }
  bool type(const std::string& text) {
    return run_quietly("xdotool windowfocus --sync " + window_ + " type --delay 30 " +
                       shell_quoted(text));
  }
  // Holds a key down for `held`, long enough for the keyboard's auto-repeat to fire.
  bool hold(const std::string& key_name, std::chrono::milliseconds held) {
    bool down = run_quietly("xdotool windowfocus --sync " + window_ + " keydown " + key_name);
    std::this_thread::sleep_for(held);
    bool up = run_quietly("xdotool keyup " + key_name);
    return down && up;
  }
  bool click(int x, int y) {
    return run_quietly("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " +
                       std::to_string(y) + " click 1");
  }

  // The end of what the program wrote to standard error.
  std::string error_tail(std::size_t chars = 4000) const {
    std::string text = child_->error_text();
    return text.size() > chars ? text.substr(text.size() - chars) : text;
  }

  // Ends the program if it still runs; its exit status, or none.
  std::optional<int> stop() {
    child_->terminate();
    return child_->wait(Clock::now() + 10s);
  }

 private:
  const RunFolders& folders_;
  std::unique_ptr<Child> child_;
  std::string window_;
  int shots_ = 0;
  Clock::time_point started_at_;
};

// What every window test shares: a scratch run, the program's window, the screen read by
// OCR for what it shows, the page's own records for when, and the program's last words when a
// test failed.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gui::test::have_display()) GTEST_SKIP() << "no display: run under xvfb-run";
  }
  void TearDown() override {
    if (!window_) return;
    if (HasFailure())
      std::cout << "orvantix-gui's standard error ends with:\n"
                << window_->error_tail() << std::endl;
    window_->stop();
  }

  // Starts `program` in its window with scratch folders, waits for it to paint its page and
  // attaches to the page's records.
  void open_window(const std::string& program) {
    page_ = std::make_unique<PageRecords>();
    auto [name, value] = page_->environment();
    window_.emplace(program, folders_, std::vector<std::string>{},
                    std::map<std::string, std::string>{{name, value}});
    ASSERT_TRUE(window_->find()) << window_->child().error_text();
    ASSERT_TRUE(window_->wait_painted()) << "the page never painted";
    auto failed = page_->attach(30s);
    ASSERT_FALSE(failed) << "the page's records cannot be read: " << *failed;
  }

  PageRecords& page() { return *page_; }

  // Waits for the page to read every one of `words` (in `region`, else the whole window).
  void expect_screen(const std::vector<std::string>& words, std::chrono::milliseconds limit = 20s,
                     std::optional<std::array<int, 4>> region = std::nullopt,
                     const std::string& name = "screen") {
    bool found = false;
    std::string text = window_->wait_for_text(words, &found, limit, region, name);
    EXPECT_TRUE(found) << "missing one of " << ::testing::PrintToString(words) << " in:\n" << text;
  }

  // Waits until the page has shown its splash (at start-up, or since) and let it go, so the
  // next key is not swallowed. The page's own state tells, whether the splash came before the
  // first paint or after it.
  void let_splash_pass() {
    ASSERT_TRUE(
        page().wait_until("document.getElementById('splash-app-keys').childElementCount > 0 && "
                          "document.getElementById('hotkey-splash').style.display === 'none'",
                          20s))
        << "the splash never went";
  }

  // A hotkey order held down sends one order: once the page has seen the key's repeats and its
  // release (counted from `released`), it has posted one "place_order" more than `placed`, and
  // once the order status shows its answer (no longer "Buying ...", as while it waits), what the
  // program sent for it has reached the broker.
  void expect_one_order_for_the_held_key(int released, int placed) {
    ASSERT_TRUE(page().wait_keys_released(released, 10s)) << "the page never saw the key released";
    EXPECT_EQ(page().calls_of("place_order"), placed + 1) << "the held key sent another order";
    ASSERT_TRUE(
        page().wait_until("!document.getElementById('ob-status').textContent.endsWith('...')", 20s))
        << "the order was never answered";
  }

  RunFolders folders_;
  std::optional<GuiWindow> window_;
  std::unique_ptr<PageRecords> page_;
};

}  // namespace orvantix::e2e
