// The count of the web process's ends and the texts that tell of them.
#include "gui/page_recovery.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "gui/bridge_messages.hpp"

namespace orvantix::gui {
namespace {

// Shows milliseconds as seconds with the shortest decimal, so 5000 ms reads "5 s" and 1500 ms
// reads "1.5 s".
std::string seconds_text(std::chrono::milliseconds span) {
  return fmt::format("{:g} s", static_cast<double>(span.count()) / 1000.0);
}

// What happened to the web process, after "the page's web process".
std::string what_happened(WebProcessEnd end, const PageRecoverySettings& settings) {
  switch (end) {
    case WebProcessEnd::Crashed: return "crashed";
    case WebProcessEnd::ExceededMemory: return "exceeded its memory limit";
    case WebProcessEnd::Unresponsive:
      return "stopped responding for " + seconds_text(settings.unresponsive_limit) +
             " and was ended";
    case WebProcessEnd::Terminated: return "was terminated";
  }
  return "ended";
}

}  // namespace

// Each end is appended, then ends at least `end_window` old are dropped from the front. Trace with
// 3 allowed within 60 s and ends at 0, 30 and 70 s: at 70 the 0 s end goes, two remain, so the
// answer is Reload. A fourth end at 80 s makes three, so the answer is GiveUp.
AfterEnd PageRecovery::ended(Clock::time_point now) {
  ends_.push_back(now);
  while (!ends_.empty() && now - ends_.front() >= settings_.end_window) ends_.pop_front();
  // With `ends_allowed` at 0 or 1, the first end already gives up.
  if (ends_.size() >= settings_.ends_allowed) given_up_ = true;
  return given_up_ ? AfterEnd::GiveUp : AfterEnd::Reload;
}

std::string end_line(WebProcessEnd end, AfterEnd after, const PageRecovery& recovery) {
  const PageRecoverySettings& settings = recovery.settings();
  // `recent_ends()` is read after `ended()` has pruned, so the count quoted includes this end.
  if (after == AfterEnd::Reload)
    return fmt::format("[gui] the page's web process {}; loading the page again",
                       what_happened(end, settings));
  return fmt::format(
      "[gui] the page's web process {}: {} ends within {}; the page is not loaded again",
      what_happened(end, settings), recovery.recent_ends(), seconds_text(settings.end_window));
}

std::string reload_notice(WebProcessEnd end) {
  switch (end) {
    case WebProcessEnd::Crashed: return "Page reloaded after it crashed";
    case WebProcessEnd::ExceededMemory: return "Page reloaded after it ran out of memory";
    case WebProcessEnd::Unresponsive: return "Page reloaded after it stopped responding";
    case WebProcessEnd::Terminated: return "Page reloaded after it was ended";
  }
  return "Page reloaded";
}

std::string reload_location(WebProcessEnd end) {
  // Escapes every reserved character, so spaces and any `&` or `=` stay inside the one `reloaded`
  // query value.
  gchar* escaped = g_uri_escape_string(reload_notice(end).c_str(), nullptr, FALSE);
  std::string location = fmt::format("{}?reloaded={}", kPageUri, escaped);
  g_free(escaped);
  return location;
}

std::string given_up_text(WebProcessEnd end, const PageRecovery& recovery) {
  const PageRecoverySettings& settings = recovery.settings();
  // Quotes the same count and window as the give-up line of `end_line`, so standard error and the
  // window agree.
  return fmt::format(
      "The page has stopped: it ended {} times within {} (the last time it {}), so it is not "
      "loaded again.\n\n"
      "Nothing on this screen is live any more. The session goes on without it: the orders at "
      "the broker stand as they are, and none is sent or cancelled from here.\n\n"
      "Close the window (Ctrl+W) and start orvantix again to see the account.",
      recovery.recent_ends(), seconds_text(settings.end_window), what_happened(end, settings));
}

}  // namespace orvantix::gui
