// The queue between the reader thread and one request or stream.
#include "ibkr/tws/inbox.hpp"

#include <utility>

namespace orvantix::ibkr::tws {

void Inbox::push(Incoming message) {
  {
    std::lock_guard lock(mutex_);
    // Once the inbox has ended, later messages are silently dropped.
    if (end_) return;
    queue_.push_back(std::move(message));
  }
  ready_.notify_all();
}

void Inbox::end(ClientError error) {
  {
    std::lock_guard lock(mutex_);
    // Only the first end is kept, so a later error cannot replace the one already reported.
    if (end_) return;
    end_ = std::move(error);
  }
  ready_.notify_all();
}

ClientResult<std::optional<Incoming>> Inbox::pop_until(Deadline deadline) {
  std::unique_lock lock(mutex_);
  // The wait stops when a message is queued, the inbox has ended, or the deadline has passed; the
  // last case yields nullopt.
  ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || end_; });
  return take(lock);
}

ClientResult<std::optional<Incoming>> Inbox::try_pop() {
  std::unique_lock lock(mutex_);
  return take(lock);
}

ClientResult<std::optional<Incoming>> Inbox::peek_until(Deadline deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || end_; });
  // This returns a copy and leaves the message queued for the next pop.
  if (!queue_.empty()) return queue_.front();
  if (end_) return std::unexpected(*end_);
  return std::nullopt;
}

ClientResult<std::optional<Incoming>> Inbox::take(std::unique_lock<std::mutex>&) {
  // The queue is drained before the end error is reported, so messages pushed before end are still
  // delivered.
  if (!queue_.empty()) {
    Incoming message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  if (end_) return std::unexpected(*end_);
  return std::nullopt;
}

}  // namespace orvantix::ibkr::tws
