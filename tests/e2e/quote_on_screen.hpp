// A quote's way to the screen: the stream's bids that name their quotes, the page-side recorder
// of the frames that drew the order bar's quote line, and the matching of those frames to the
// pushes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/figures.hpp"

namespace orvantix::e2e {

// The stream's bids say which quote they are: quote n bids kBidBaseCents + n % kBidCycle cents
// (150.00 to 349.99 $) and asks a dollar more. A bid repeats only after kBidCycle quotes, 20 s
// at 1,000 quotes/s, far longer than any quote waits for the screen, so the bid on screen
// names one push. The prices stay six characters wide, so the line's layout does not change.
inline constexpr long kBidBaseCents = 15000;
inline constexpr long kBidCycle = 20000;

inline double stream_bid(long quote) {
  return static_cast<double>(kBidBaseCents + quote % kBidCycle) / 100.0;
}

// The quote number modulo kBidCycle that a drawn bid text ("150.07") stands for; none for a
// text the stream's bids never give.
inline std::optional<long> bid_residue(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  long residue = std::lround(value * 100.0) - kBidBaseCents;
  if (residue < 0 || residue >= kBidCycle) return std::nullopt;
  return residue;
}

// Installed through the remote inspector while the stream runs; records each frame that drew
// a change of #ob-quote. A MutationObserver sees the page write the line (its callback runs
// right after the script that wrote it); it asks for the next animation frame, whose callback
// runs at the start of the rendering update that lays out and paints the change and reads the
// bid the frame shows; that callback posts a message whose task runs once the rendering update
// has ended. With WebKit's compositing off, as the program runs, the web process paints the
// frame into the bitmap it hands to the UI process inside that update, so the message's stamp
// is when the frame holding the quote was painted and sent on. It leaves out the UI process
// taking the bitmap, copying it to its own backing store and drawing the window to the X
// server, and the X server showing it; with compositing on, the layers are painted and
// composited on another thread after the stamp. A task of the page queued before the message
// (a state-update) delays the stamp by its length, which errs late. Were the page to write the
// line inside an animation frame callback of its own, the frame asked for would be the next
// one, and the figure a frame late.
// Each record: bid (its text), changed (the first change the frame drew), frame (its animation
// frame callback), painted (the task after it), all performance.now() in ms.
inline constexpr const char* kQuoteDrawRecorder = R"JS((() => {
  if (window.__quoteDraws) return true;
  const line = document.getElementById('ob-quote');
  if (!line) return false;
  const draws = [];
  let asked = null;
  let unstamped = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const painted = performance.now();
    for (const draw of unstamped) draw.painted = painted;
    unstamped = [];
  };
  const bid = () => {
    const span = line.querySelector('.bid');
    return span ? span.textContent : '';
  };
  const observer = new MutationObserver(() => {
    if (asked) return;
    asked = { changed: performance.now() };
    requestAnimationFrame(() => {
      const draw = { bid: bid(), changed: asked.changed, frame: performance.now(), painted: null };
      asked = null;
      draws.push(draw);
      unstamped.push(draw);
      channel.port2.postMessage(0);
    });
  });
  observer.observe(line, { childList: true, subtree: true, characterData: true });
  window.__quoteDraws = { draws, stop: () => observer.disconnect() };
  return true;
})())JS";

// The quotes pushed while it is open, by number, with when each was handed to the fake server
// (steady clock). Written by the stream's thread, read by the measuring one.
class QuotePushLog {
 public:
  using Clock = std::chrono::steady_clock;

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    first_ = -1;
    times_.clear();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void note(long quote, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    if (first_ < 0) first_ = quote;
    times_.push_back(at);
  }
  // The first quote's number (-1 before any) and the push times from it on.
  std::pair<long, std::vector<Clock::time_point>> pushes() const {
    std::lock_guard lock(mutex_);
    return {first_, times_};
  }

 private:
  mutable std::mutex mutex_;
  bool open_ = false;                     // guarded by mutex_
  long first_ = -1;                       // guarded by mutex_
  std::vector<Clock::time_point> times_;  // guarded by mutex_
};

// One frame that drew the quote line, on our clock: when it was painted and the bid it showed.
struct DrawnQuote {
  std::chrono::steady_clock::time_point at;
  std::string bid;
};

// For each push (quote first + i, pushed at pushes[i]): the time to the first frame, in the
// order painted, showing that quote or a newer one; none when no frame did. A quote overtaken
// before a frame took it counts as drawn when the newer one is, as the newest is what must
// show. A bid names the newest quote with that residue pushed before its frame, give or take
// `slack` for the two clocks' misfit. Frames showing quotes older than the first, or texts no
// push gave, match nothing.
struct ScreenTimes {
  std::vector<std::optional<double>> ms;  // one per push
  std::vector<long> shown;                // per push, the quote of the frame that drew it; -1
  int frames_matched = 0;                 // frames whose bid named a pushed quote
  int frames_unread = 0;                  // frames whose bid no push gave
  int frames_back = 0;                    // frames showing an older quote than one before them
};

inline ScreenTimes screen_times(long first,
                                const std::vector<std::chrono::steady_clock::time_point>& pushes,
                                const std::vector<DrawnQuote>& frames,
                                std::chrono::steady_clock::duration slack) {
  ScreenTimes times;
  times.ms.assign(pushes.size(), std::nullopt);
  times.shown.assign(pushes.size(), -1);
  std::size_t next = 0;  // the first push no frame has drawn yet
  long newest = -1;
  for (const DrawnQuote& frame : frames) {
    auto residue = bid_residue(frame.bid);
    if (!residue) {
      ++times.frames_unread;
      continue;
    }
    // The newest push up to the frame (and the slack) bounds the quote it can show.
    auto upto = std::upper_bound(pushes.begin(), pushes.end(), frame.at + slack);
    if (upto == pushes.begin()) continue;
    long last = first + static_cast<long>(upto - pushes.begin()) - 1;
    long quote = last - (((last - *residue) % kBidCycle) + kBidCycle) % kBidCycle;
    if (quote < first) continue;
    ++times.frames_matched;
    if (quote < newest) ++times.frames_back;
    newest = std::max(newest, quote);
    for (; next < pushes.size() && first + static_cast<long>(next) <= quote; ++next) {
      times.ms[next] = ms_between(pushes[next], frame.at);
      times.shown[next] = quote;
    }
  }
  return times;
}

}  // namespace orvantix::e2e
