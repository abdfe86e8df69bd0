// A gate that lets one request of a kind at a time through, waited for until a deadline.
#include "ibkr/tws/gate.hpp"

namespace orvantix::ibkr::tws {

bool RequestGate::try_lock_until(Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (!free_.wait_until(lock, deadline, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void RequestGate::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  free_.notify_one();
}

}  // namespace orvantix::ibkr::tws
