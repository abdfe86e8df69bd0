// Small steps that many command bodies share: the null answer, the broker clone, JSON texts.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "core/json_write.hpp"

namespace orvantix::app {

// The answer of a command that has no value.
inline CommandReply null_reply() { return std::string("null"); }

inline CommandReply not_connected() { return std::unexpected(std::string("Not connected")); }

// The session's broker, cloned under its lock and released at once, so a "disconnect" that
// clears the field never pulls the object away from the call the command makes; null when
// no session is open.
inline std::shared_ptr<core::Broker> session_broker(GuiState& gui) { return gui.broker.get(); }

// The JSON text of any value the writer takes (a record, a list, a text).
template <class T>
std::string json_text(const T& value) {
  std::string out;
  core::JsonWriter(out).value(value);
  return out;
}

}  // namespace orvantix::app
