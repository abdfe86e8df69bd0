// A gate that lets one request of a kind at a time through, waited for until a deadline.
#pragma once

#include <condition_variable>
#include <mutex>

#include "ibkr/tws/deadline.hpp"

namespace orvantix::ibkr::tws {

// One request of a kind at a time, waited for until a deadline. A mutex with a condition
// variable rather than std::timed_mutex: libstdc++ waits on that with pthread_mutex_clocklock,
// which ThreadSanitizer cannot see, so every unlock would read as a fault and hide real ones.
class RequestGate {
 public:
  // True once this caller holds the gate; false when `deadline` passed first.
  bool try_lock_until(Deadline deadline);
  // Lets the next waiter through; only the holder calls it.
  void unlock();

 private:
  std::mutex mutex_;  // held only to test and set held_, never while the gate is held
  std::condition_variable free_;
  bool held_ = false;  // guarded by mutex_
};

}  // namespace orvantix::ibkr::tws
