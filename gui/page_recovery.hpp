// What the window does when the web process that runs its page ends: load the page again at
// once, or, when it keeps ending, stop and say so, with the texts the trader reads for each.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace orvantix::gui {

// The watch's timing, kept apart so tests can shrink it.
struct PageRecoverySettings {
  // How long the web process may stay unresponsive before the shell ends it: long enough for
  // a page that is merely slow on a busy machine, short enough that a hung page never passes
  // for a live one for long.
  std::chrono::milliseconds unresponsive_limit{5000};
  // This many ends within `end_window` and the page is not loaded again: a page that cannot
  // run would otherwise restart for ever, with a blank screen between its starts.
  std::size_t ends_allowed = 3;
  std::chrono::milliseconds end_window{60000};
};

// Why the web process ended, in WebKit's terms, or because the shell ended it as unresponsive.
enum class WebProcessEnd { Crashed, ExceededMemory, Unresponsive, Terminated };

// What the shell does after one end.
enum class AfterEnd { Reload, GiveUp };

// Counts the ends of the web process over the last `end_window`. Main thread only.
class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PageRecovery(PageRecoverySettings settings) : settings_(settings) {}

  const PageRecoverySettings& settings() const { return settings_; }

  // Records an end at `now`: Reload, or GiveUp when it is the `ends_allowed`th within
  // `end_window`. Once given up it stays so.
  AfterEnd ended(Clock::time_point now);

  // The ends within `end_window` up to the last one recorded.
  std::size_t recent_ends() const { return ends_.size(); }

 private:
  PageRecoverySettings settings_;
  std::deque<Clock::time_point> ends_;
  bool given_up_ = false;
};

// The line on standard error for an end after which the page loads again, or, with GiveUp,
// the last one.
std::string end_line(WebProcessEnd end, AfterEnd after, const PageRecovery& recovery);

// What the reloaded page says in its status, that it started afresh and why.
std::string reload_notice(WebProcessEnd end);

// The page's address for a load after an end: the page reads the notice from it.
std::string reload_location(WebProcessEnd end);

// The plain text the window shows in place of the page once it is no longer loaded.
std::string given_up_text(WebProcessEnd end, const PageRecovery& recovery);

}  // namespace orvantix::gui
