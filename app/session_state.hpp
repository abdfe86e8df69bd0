// SessionState: the program's one session in one place, where it stands and the parts it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "app/guarded.hpp"
#include "app/order_log.hpp"
#include "app/session_lifecycle.hpp"
#include "core/broker.hpp"

namespace orvantix::app {

// The session's phase, generation and whether it is connected, and the parts it stores. The
// session's steps
// (app/session.hpp) are the only writers of all of them, through `lifecycle`'s transitions
// and the fields' own locks, but for the journal's shutdown at exit. Each field behind its
// own lock; the nestings it takes part in are GuiState's (app/gui_state.hpp).
struct SessionState {
  // Where the session stands, which session is the newest and whether it is connected; moved
  // on by its transitions.
  SessionLifecycle lifecycle;
  // Asks the pump to stop: set by every end, cleared when "connect" stores its session.
  Guarded<bool> stop_requested{false};
  // Commands clone the pointer under the lock and call through their clone, so clearing the
  // field never pulls the object away from a call in flight.
  Guarded<std::shared_ptr<core::Broker>> broker;
  // The session's journal; also taken at exit (shutdown_journal_for_exit).
  Guarded<std::optional<OrderLogSender>> order_log_tx;
  // Held while a session's step tells the page its connection status (tell_connection_status),
  // so an end that checks its session is still the newest tells the page in the same step,
  // never after a later disconnect's or connect's word.
  std::mutex status_told;

  // What those that only look read of `lifecycle`: the newest generation, whether the session
  // `generation` is still the newest, and whether a session is connected (see
  // SessionLifecycle::connected). Each may be read inside any lock.
  std::uint64_t generation() const { return lifecycle.generation(); }
  bool is_live(std::uint64_t generation) const { return lifecycle.is_live(generation); }
  bool connected() const { return lifecycle.connected(); }
};

}  // namespace orvantix::app
