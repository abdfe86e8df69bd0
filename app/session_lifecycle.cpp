// SessionLifecycle: the transitions of the session's phase and generation.
#include "app/session_lifecycle.hpp"

namespace orvantix::app {

SessionPhase SessionLifecycle::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

SessionLifecycle::Gate SessionLifecycle::begin_connect(Guarded<bool>& connected) {
  std::lock_guard lock(mutex_);
  if (phase_ == SessionPhase::Connecting) return Gate::AlreadyConnecting;
  if (connected.get()) return Gate::AlreadyConnected;
  phase_ = SessionPhase::Connecting;
  return Gate::Open;
}

std::uint64_t SessionLifecycle::begin_session() {
  std::lock_guard lock(mutex_);
  return generation_.fetch_add(1) + 1;
}

void SessionLifecycle::finish_connect(std::optional<std::uint64_t> stored) {
  std::lock_guard lock(mutex_);
  phase_ = stored && generation_.load() == *stored ? SessionPhase::Live : SessionPhase::Idle;
}

bool SessionLifecycle::begin_end(std::optional<std::uint64_t> only) {
  std::lock_guard lock(mutex_);
  if (only) {
    std::uint64_t expected = *only;
    if (!generation_.compare_exchange_strong(expected, expected + 1)) return false;
  } else {
    generation_.fetch_add(1);
  }
  if (phase_ != SessionPhase::Connecting) phase_ = SessionPhase::Ending;
  return true;
}

void SessionLifecycle::ended() {
  std::lock_guard lock(mutex_);
  if (phase_ == SessionPhase::Ending) phase_ = SessionPhase::Idle;
}

}  // namespace orvantix::app
