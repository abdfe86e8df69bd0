// SessionLifecycle: the transitions of the session's phase and generation.
#include "app/session_lifecycle.hpp"

namespace orvantix::app {

SessionPhase SessionLifecycle::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

bool SessionLifecycle::connected() const {
  std::lock_guard lock(mutex_);
  return connected_locked();
}

// Caller holds mutex_. While lost_untold_ is set, the session still counts as connected, so
// begin_connect refuses a new connect until the lost stream's end has been told.
bool SessionLifecycle::connected_locked() const {
  // Every end moves the generation on, so a stored session that is still the newest has not
  // begun to end.
  return lost_untold_ || stored_ == generation_.load();
}

SessionLifecycle::Gate SessionLifecycle::begin_connect() {
  std::lock_guard lock(mutex_);
  if (phase_ == SessionPhase::Connecting) return Gate::AlreadyConnecting;
  if (connected_locked()) return Gate::AlreadyConnected;
  phase_ = SessionPhase::Connecting;
  return Gate::Open;
}

std::uint64_t SessionLifecycle::begin_session() {
  std::lock_guard lock(mutex_);
  // fetch_add returns the old value, so the new session takes the next number: generation 4 gives
  // stored_ 5, and 5 is returned.
  stored_ = generation_.fetch_add(1) + 1;
  return *stored_;
}

void SessionLifecycle::finish_connect(std::optional<std::uint64_t> stored) {
  std::lock_guard lock(mutex_);
  // Live only when no end has moved the generation past the stored one: stored 5 with generation 6
  // gives Idle, as does a connect that stored nothing.
  phase_ = stored && generation_.load() == *stored ? SessionPhase::Live : SessionPhase::Idle;
}

std::optional<std::uint64_t> SessionLifecycle::begin_end(const EndCause& cause) {
  std::lock_guard lock(mutex_);
  std::uint64_t end = 0;
  if (cause.kind == EndCause::Kind::StreamLost) {
    std::uint64_t expected = cause.generation;
    // Succeeds only for the newest session. A lost stream of generation 5 with generation_ 5 moves
    // it to 6; if a disconnect already made it 6, nothing ends.
    if (!generation_.compare_exchange_strong(expected, expected + 1)) return std::nullopt;
    end = expected + 1;
    lost_untold_ = end;
  } else {
    end = generation_.fetch_add(1) + 1;
    lost_untold_.reset();
  }
  // A connect under way keeps Connecting, and its finish_connect then sees the moved generation
  // and sets Idle.
  if (phase_ != SessionPhase::Connecting) phase_ = SessionPhase::Ending;
  return end;
}

void SessionLifecycle::ended(std::uint64_t end) {
  std::lock_guard lock(mutex_);
  // Clears the lost mark only when it belongs to this end, not to a later one.
  if (lost_untold_ == end) lost_untold_.reset();
  if (phase_ == SessionPhase::Ending) phase_ = SessionPhase::Idle;
}

}  // namespace orvantix::app
