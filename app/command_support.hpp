// Small steps that many command bodies share: the null answer, the broker clone and call, JSON
// texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/runtime.hpp"
#include "core/json_write.hpp"

namespace orvantix::app {

// The answer of a command that has no value.
inline CommandReply null_reply() { return std::string("null"); }

inline CommandReply not_connected() { return std::unexpected(std::string("Not connected")); }

// The session's broker, cloned under its lock and released at once, so a "disconnect" that
// clears the field never pulls the object away from the call the command makes; null when
// no session is open.
inline std::shared_ptr<core::Broker> session_broker(GuiState& gui) {
  return gui.session.broker.get();
}

// Runs one broker call as a job of its own and waits for it (the caller, itself a pool job,
// blocks only its own thread). The error is "Task join error: {}" when the job did not
// complete; the call's own answer, a BrokerResult, comes back inside.
template <class F, class R = std::invoke_result_t<F&>>
std::expected<R, std::string> broker_job(F call) {
  auto result = run_blocking(std::move(call));
  if (!result) return std::unexpected(fmt::format("Task join error: {}", result.error()));
  return result;
}

// The JSON text of any value the writer takes (a record, a list, a text).
template <class T>
std::string json_text(const T& value) {
  std::string out;
  core::JsonWriter(out).value(value);
  return out;
}

// A broker job's answer as the page gets it: the join error, else the back end's error display
// text with nothing of ours before it, else null for a call without a value or the value's
// JSON text.
template <class T>
CommandReply broker_reply(const std::expected<core::BrokerResult<T>, std::string>& job) {
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::unexpected(job->error().display());
  if constexpr (std::is_void_v<T>) {
    return null_reply();
  } else if constexpr (std::is_same_v<T, core::PlacedOrder>) {
    return json_text((*job)->text);  // the page is sent the answer's text alone
  } else {
    return json_text(**job);
  }
}

}  // namespace orvantix::app
