// SessionState: the program's one session in one place, where it stands and the parts it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/guarded.hpp"
#include "app/order_log.hpp"
#include "app/session_lifecycle.hpp"
#include "core/broker.hpp"

namespace orvantix::app {

// The session's phase and generation, and the parts it stores. The session's steps
// (app/session.hpp) are the only writers of all of them, through `lifecycle`'s transitions
// and the fields' own locks, but for the journal's shutdown at exit. Each field behind its
// own lock; the nestings it takes part in are GuiState's (app/gui_state.hpp).
struct SessionState {
  // Where the session stands and which session is the newest; moved on by its transitions.
  SessionLifecycle lifecycle;
  // What "get_state" and the gate of "connect" read of the session. Set when "connect" stores
  // its session; cleared at once by "disconnect", but by a lost session only once the page has
  // been told, so a "connect" stays refused until then. Not derived from the phase: the two
  // ends clear it at different points of Ending, and a lost session's end clears it whatever
  // the phase has become by then.
  Guarded<bool> connected{false};
  // Asks the pump to stop: set by every end, cleared when "connect" stores its session.
  Guarded<bool> stop_requested{false};
  // Commands clone the pointer under the lock and call through their clone, so clearing the
  // field never pulls the object away from a call in flight.
  Guarded<std::shared_ptr<core::Broker>> broker;
  // The session's journal; also taken at exit (shutdown_journal_for_exit).
  Guarded<std::optional<OrderLogSender>> order_log_tx;

  // What those that only look read of `lifecycle`: the newest generation (an atomic, so
  // reading it inside any lock adds no lock order), and whether the session `generation` is
  // still the newest.
  std::uint64_t generation() const { return lifecycle.generation(); }
  bool is_live(std::uint64_t generation) const { return lifecycle.is_live(generation); }
};

}  // namespace orvantix::app
