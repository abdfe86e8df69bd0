// The clock every wait of the client runs on, and what a deadline turns into for poll(2) and for
// texts.
#pragma once

#include <algorithm>
#include <chrono>

namespace orvantix::ibkr::tws {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A time limit as the client's texts name it, in milliseconds.
inline long long millis(std::chrono::milliseconds d) { return static_cast<long long>(d.count()); }

// What is left until `deadline`, as poll(2) takes it: 0 once it has passed, and never more
// than an int holds.
inline int poll_timeout(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

}  // namespace orvantix::ibkr::tws
