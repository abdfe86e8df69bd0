// What the page records of itself while a window test runs, read through WebKit's remote
// inspector: when the hotkey splash came and went, each "connection-status" the page was
// told, each call it posted and the keys it saw, every record stamped by the page's own clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/web_inspector.hpp"

namespace orvantix::e2e {

// One showing of the hotkey splash, in the page's milliseconds (performance.now()).
struct SplashShowing {
  double shown = 0;
  // When it was let go: its dimming goes at once and its card fades.
  std::optional<double> fading;
  // When the fade ended and the overlay left the page.
  std::optional<double> hidden;
};

// Installed once per page; each record is kept as it happens, before any screenshot is taken.
// The splash's state is read from its overlay (shown, fading, hidden), the page's calls from
// its one message handler, and the keys in the capture phase on the window, ahead of the
// splash's own listener, which stops the key it takes.
inline constexpr const char* kPageRecorder = R"JS((() => {
  if (window.__e2e) return true;
  const records = { splash: [], statuses: [], calls: [], keysReleased: 0, keysHeld: 0, timers: [] };
  window.__e2e = records;
  const overlay = document.getElementById('hotkey-splash');
  let last = '';
  const noteSplash = () => {
    const state = overlay.style.display === 'none' ? 'hidden' : overlay.classList.contains('fade-out') ? 'fading' : 'shown';
    if (state === last) return;
    last = state;
    records.splash.push({ state, at: performance.now() });
  };
  noteSplash();
  new MutationObserver(noteSplash).observe(overlay, { attributes: true, attributeFilter: ['class', 'style'] });
  window.orvantix.listen('connection-status', (payload) => {
    records.statuses.push({ at: Date.now(), connected: Boolean(payload && payload.connected), status: payload && payload.status });
  });
  const handler = window.webkit.messageHandlers.orvantix;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    try { records.calls.push(JSON.parse(text).cmd); } catch (error) { records.calls.push(null); }
    return post(text);
  };
  const held = new Set();
  window.addEventListener('keydown', (event) => { held.add(event.code); records.keysHeld = held.size; }, true);
  window.addEventListener('keyup', (event) => {
    held.delete(event.code);
    records.keysHeld = held.size;
    records.keysReleased += 1;
  }, true);
  return true;
})())JS";

// The page of one run of the program. The test starts the program with WebKit's own switch
// for its inspector server (environment()), which the program has no part in, and attaches
// once the page is up.
class PageRecords {
 public:
  using Json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  PageRecords() : port_(free_port()) {}

  // The variable that opens the inspector server of the program about to start.
  std::pair<std::string, std::string> environment() const {
    return {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port_)};
  }

  // Connects to the page and installs the recorder; the reason when that failed. Called again
  // once a new web process runs the page, it leaves the connection to the old one first.
  std::optional<std::string> attach(std::chrono::milliseconds limit) {
    inspector_.reset();
    auto deadline = Clock::now() + limit;
    std::string reason;
    // The server comes up with the web view; a connection tried before it is refused.
    for (;;) {
      auto connected = WebInspector::connect(port_, std::chrono::seconds(10));
      if (connected) {
        inspector_ = std::move(*connected);
        break;
      }
      reason = connected.error();
      if (Clock::now() >= deadline) return reason;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto installed = inspector_->evaluate(kPageRecorder);
    if (!installed) return installed.error();
    if (*installed != true) return "the recorder did not install: " + installed->dump();
    return std::nullopt;
  }

  // The value of `expression` in the page (primitive or JSON-able through JSON.stringify);
  // null when it could not be read.
  Json read(const std::string& expression) {
    if (!inspector_) return Json();
    auto text = inspector_->evaluate("JSON.stringify(" + expression + ")");
    if (!text || !text->is_string()) return Json();
    return Json::parse(text->get<std::string>(), nullptr, false);
  }

  // Waits until `expression` is true in the page; false when `limit` passed first.
  bool wait_until(const std::string& expression, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      bool last = Clock::now() >= deadline;
      if (read("Boolean(" + expression + ")") == true) return true;
      if (last) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until the page's own timers have run for `span`: whatever the page had due in that
  // time has run by then, however slowly the machine lets it. False when `limit` passed first.
  bool let_page_run(std::chrono::milliseconds span, std::chrono::milliseconds limit) {
    Json id = read(
        "(() => { const r = window.__e2e; r.timers.push(false); const id = r.timers.length - 1; "
        "setTimeout(() => { r.timers[id] = true; }, " +
        std::to_string(span.count()) + "); return id; })()");
    if (!id.is_number_integer()) return false;
    return wait_until("window.__e2e.timers[" + id.dump() + "]", limit);
  }

  // Every showing of the splash recorded so far, in order. The first may have begun before the
  // recorder came: its `shown` is then when the recorder found it up.
  std::vector<SplashShowing> splash_showings() {
    std::vector<SplashShowing> showings;
    Json records = read("window.__e2e.splash");
    if (!records.is_array()) return showings;
    for (const Json& record : records) {
      std::string state = record.value("state", "");
      double at = record.value("at", 0.0);
      if (state == "shown" || (state == "fading" && (showings.empty() || showings.back().hidden))) {
        showings.push_back({.shown = at});
        if (state == "fading") showings.back().fading = at;
      } else if (!showings.empty() && !showings.back().hidden) {
        if (state == "fading" && !showings.back().fading) showings.back().fading = at;
        if (state == "hidden") showings.back().hidden = at;
      }
    }
    return showings;
  }

  // When the page was first told the session's `status` ("Connection lost") with the session
  // not connected, by the page's clock (Date.now(), the same clock as system_clock); none when
  // it has not been.
  std::optional<std::chrono::system_clock::time_point> told_status(const std::string& status) {
    Json records = read("window.__e2e.statuses");
    if (!records.is_array()) return std::nullopt;
    for (const Json& record : records) {
      if (record.value("connected", true) || !record.contains("status") ||
          record["status"] != status)
        continue;
      std::chrono::duration<double, std::milli> since_epoch(record.value("at", 0.0));
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    }
    return std::nullopt;
  }

  // How many calls of `command` the page has posted since the recorder came.
  int calls_of(const std::string& command) {
    Json count =
        read("window.__e2e.calls.filter((c) => c === " + Json(command).dump() + ").length");
    return count.is_number_integer() ? count.get<int>() : -1;
  }

  // How many key releases the page has seen.
  int keys_released() {
    Json count = read("window.__e2e.keysReleased");
    return count.is_number_integer() ? count.get<int>() : -1;
  }
  // Waits until the page has seen a key released after the `before`th and none is held: every
  // key event the X server sent up to the last release (a held key's repeats among them) has
  // been handled by then.
  bool wait_keys_released(int before, std::chrono::milliseconds limit) {
    return wait_until(
        "window.__e2e.keysReleased > " + std::to_string(before) + " && window.__e2e.keysHeld === 0",
        limit);
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<WebInspector> inspector_;
};

}  // namespace orvantix::e2e
