// What the command layer needs of the window shell: page events and closing the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvantix::app {

// Whether an event must reach the page, or may give way to a newer one.
enum class Delivery {
  // Reaches the page whatever follows it.
  Always,
  // May be left out when a newer event of the same name is queued behind it before it reached
  // the page: the newer payload holds everything the page would take from this one (a
  // "state-update" that carries no order batch the page has not been sent).
  Replaceable,
};

// Implemented by the window shell (and by recording fakes in tests). Every member may be
// called from any thread; the shell moves the work to its own thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Pushes one named event to the page. `payload_json` is JSON text from our writer, or none
  // for an event that carries no payload ("hotkeys-updated"). Events reach the page in the
  // order they were emitted, interleaved in order with command answers; one marked
  // Replaceable may instead give way to a newer event of its name.
  virtual void emit(std::string_view event, std::optional<std::string> payload_json,
                    Delivery delivery) = 0;

  // Closes the main window, which ends the program.
  virtual void close_window() = 0;
};

}  // namespace orvantix::app
