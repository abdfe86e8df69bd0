// SessionLifecycle: where the one session stands (its phase) and which session is the newest.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "app/guarded.hpp"

namespace orvantix::app {

// The phases of the program's one session. Every change goes through SessionLifecycle's
// transitions, which the session's steps (app/session.hpp) call where they store or take the
// session's parts.
enum class SessionPhase {
  // No session: before the first "connect", after one ended, after a "connect" that failed or
  // whose session ended before it returned.
  Idle,
  // A "connect" is under way, from its gate until it returns. It stores its session on the way;
  // its refresh and the pump's start still belong to it, so a second "connect" is refused
  // until it returns. An end that comes meanwhile takes whatever it has stored and leaves the
  // phase to the connect, which finds its session gone when it returns.
  Connecting,
  // The session of the last "connect", once that connect has returned.
  Live,
  // "disconnect" or a lost stream takes the session apart. A "connect" may begin meanwhile once
  // the session is no longer marked connected (at once after "disconnect", after the page was
  // told of a lost one).
  Ending,
};

// The session's phase and generation. The generation numbers the sessions: "connect" moves it
// on before it stores a session, an end before it takes one apart. The pump and a refresh note
// it when they start and touch the snapshot, the journal or the session only while it is
// unchanged, so an old pump or a late refresh never reaches a newer session.
// Thread-safe. Lock order: its own lock, then SessionState's `connected` (the gate of "connect"
// reads the flag inside it); nothing else is taken inside it, and it is never taken inside
// another lock.
class SessionLifecycle {
 public:
  // How the gate of "connect" answered.
  enum class Gate { Open, AlreadyConnecting, AlreadyConnected };

  // The phase at the moment of the call.
  SessionPhase phase() const;

  // The newest generation. Read without the lock (an atomic), so checking it inside
  // `app_state` or `session.order_log_tx` adds no lock order.
  std::uint64_t generation() const { return generation_.load(); }
  // True while the session `generation` is the newest one.
  bool is_live(std::uint64_t generation) const { return generation_.load() == generation; }

  // The gate of "connect": Connecting from any other phase, unless a connect is under way
  // already or a session is still marked `connected`. Reads `connected` inside its own lock, so
  // a connect it refuses never holds the phase, not even for a moment.
  Gate begin_connect(Guarded<bool>& connected);
  // The connect under way is about to store its session: moves the generation on, so that
  // anything of an earlier session stops applying, and answers the new one. Stays Connecting.
  std::uint64_t begin_session();
  // The connect under way returns: Live when it stored the session `stored` and that is still
  // the newest, else Idle.
  void finish_connect(std::optional<std::uint64_t> stored);

  // An end begins: moves the generation on and, but for a connect under way, goes Ending. With
  // `only`, does so only while `only` is the newest generation, and answers false otherwise.
  bool begin_end(std::optional<std::uint64_t> only = std::nullopt);
  // An end has taken its session apart and told the page: Ending goes Idle; any other phase
  // (a connect begun meanwhile, or Idle after another end) stays.
  void ended();

 private:
  mutable std::mutex mutex_;
  SessionPhase phase_ = SessionPhase::Idle;   // guarded by mutex_
  std::atomic<std::uint64_t> generation_{0};  // written under mutex_, read without it
};

}  // namespace orvantix::app
