// One long-lived XTest client that presses keys in the focused X window, and reads the X
// server's own time stamp of each key through the RECORD extension, so a key's time is the
// time the X server took it, with no tool's start-up in front of it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvantix::e2e {

class XTestKeyboard {
 public:
  using Clock = std::chrono::steady_clock;

  // When the key went down. The server took it after `sent` (just before the request left)
  // and before `answered` (when a round trip behind the request came back); `stamped` is the
  // server's own time of the key event, kept to whole milliseconds of the same monotonic
  // clock, when it could be read. taken() is the best of these.
  struct Press {
    Clock::time_point sent;
    Clock::time_point answered;
    std::optional<Clock::time_point> stamped;  // the start of the server's millisecond

    // The middle of the server's millisecond, held within [sent, answered]; without a stamp,
    // `sent`, which a busy server can leave far before the real take.
    Clock::time_point taken() const {
      if (!stamped) return sent;
      auto middle = *stamped + std::chrono::microseconds(500);
      return std::clamp(middle, sent, answered);
    }
  };

  // Opens the display that DISPLAY names; check ready() before pressing.
  XTestKeyboard();
  ~XTestKeyboard();
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  // Whether the display is open and has the XTest extension.
  bool ready() const;
  // Whether key events carry the server's time stamp (the RECORD extension is there).
  bool stamps() const;
  // Gives the keyboard focus to the window with this id (as xdotool prints it).
  bool focus(const std::string& window_id);
  // Presses and releases the key that types `character` (Shift held where the keyboard map
  // needs it, as for "!"); the times of the press of that key itself.
  Press press(char character);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace orvantix::e2e
