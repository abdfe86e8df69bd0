// SessionLifecycle: where the one session stands (its phase) and which session is the newest.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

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
  // the session is no longer connected (see EndCause).
  Ending,
};

// Why a session ends. The cause decides which session the end takes apart and when that
// session stops counting as connected:
// - Disconnect ("disconnect"): whatever session is newest, no longer connected from the start,
//   so a "connect" may begin while the parts are still being taken.
// - StreamLost: the session `generation`, whose stream ended, and only while it is the newest.
//   It stays connected until the end has told the page (or a disconnect overtakes the end), so
//   a new session's "Connected" never reaches the page before the old one's "Connection lost".
struct EndCause {
  enum class Kind { Disconnect, StreamLost };
  Kind kind = Kind::Disconnect;
  std::uint64_t generation = 0;  // StreamLost: the session whose stream ended

  static EndCause disconnect() { return {}; }
  static EndCause stream_lost(std::uint64_t generation) {
    return {.kind = Kind::StreamLost, .generation = generation};
  }
};

// The session's phase and generation, and whether it is connected. The generation numbers the
// sessions: "connect" moves it on before it stores a session, an end before it takes one apart.
// The pump and a refresh note it when they start and touch the snapshot, the journal or the
// session only while it is unchanged, so an old pump or a late refresh never reaches a newer
// session.
// Thread-safe. Its lock is the innermost: nothing is taken inside it, and it may be taken
// inside any other lock.
class SessionLifecycle {
 public:
  // What the gate of "connect" decided.
  enum class Gate { Open, AlreadyConnecting, AlreadyConnected };

  // The phase at the moment of the call.
  SessionPhase phase() const;
  // Whether a session is connected: one a "connect" stored that is still the newest, or one
  // whose stream was lost until its end has told the page. What "get_state" and the gate of
  // "connect" read.
  bool connected() const;

  // The newest generation. Read without the lock (an atomic).
  std::uint64_t generation() const { return generation_.load(); }
  // True while the session `generation` is the newest one.
  bool is_live(std::uint64_t generation) const { return generation_.load() == generation; }

  // The gate of "connect": Connecting from any other phase, unless a connect is under way
  // already or a session is connected.
  Gate begin_connect();
  // The connect under way is about to store its session: moves the generation on, so that
  // anything of an earlier session stops applying, and returns the new one, which is connected
  // from now on. Stays Connecting.
  std::uint64_t begin_session();
  // The connect under way returns: Live when it stored the session `stored` and that is still
  // the newest, else Idle.
  void finish_connect(std::optional<std::uint64_t> stored);

  // An end begins: moves the generation on and, but for a connect under way, goes Ending.
  // Returns the end's number for `ended`, or nothing when `cause` ends no session (a stream
  // lost of a session that is no longer the newest).
  std::optional<std::uint64_t> begin_end(const EndCause& cause);
  // The end `end` has taken its session apart and told the page: a lost session is no longer
  // connected; Ending goes Idle, any other phase (a connect begun meanwhile, or Idle after
  // another end) stays.
  void ended(std::uint64_t end);

 private:
  bool connected_locked() const;  // REQUIRES: mutex_ is held

  mutable std::mutex mutex_;
  SessionPhase phase_ = SessionPhase::Idle;   // guarded by mutex_
  std::atomic<std::uint64_t> generation_{0};  // written under mutex_, read without it
  // The generation the newest "connect" stored, while it may still be the newest.
  std::optional<std::uint64_t> stored_;  // guarded by mutex_
  // The end of a lost session that has not told the page yet: that session is still connected.
  std::optional<std::uint64_t> lost_untold_;  // guarded by mutex_
};

}  // namespace orvantix::app
