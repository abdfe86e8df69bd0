// What the command layer needs of the window shell: page events and closing the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvantix::app {

// Implemented by the window shell (and by recording fakes in tests). Every member may be
// called from any thread; the shell moves the work to its own thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Pushes one named event to the page. `payload_json` is JSON text from our writer, or none
  // for an event that carries no payload ("hotkeys-updated"). Events reach the page in the
  // order they were emitted, interleaved in order with command answers.
  virtual void emit(std::string_view event, std::optional<std::string> payload_json) = 0;

  // Closes the main window, which ends the program.
  virtual void close_window() = 0;
};

}  // namespace orvantix::app
