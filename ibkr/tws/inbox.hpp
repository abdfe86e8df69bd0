// The queue between the reader thread and one request or stream.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/deadline.hpp"
#include "ibkr/tws/types.hpp"

namespace orvantix::ibkr::tws {

// The reader thread pushes what it routes here; the request or stream that owns it reads.
// Once ended, what is queued can still be read, and then every read sees the error that
// ended it, so a caller never takes an ended inbox for an empty one.
class Inbox {
 public:
  // Queues a copy; an ended inbox takes nothing more.
  void push(Incoming message);

  // Ends the inbox: what is queued can still be read, then every read sees `error`. Only the
  // first end counts.
  void end(ClientError error);

  // The next message, waiting until `deadline`; nothing when the wait ran out.
  ClientResult<std::optional<Incoming>> pop_until(Deadline deadline);

  // The next message if one is queued; never waits.
  ClientResult<std::optional<Incoming>> try_pop();

  // A copy of the next message without taking it.
  ClientResult<std::optional<Incoming>> peek_until(Deadline deadline);

 private:
  // REQUIRES: mutex_ is held, through the lock passed.
  ClientResult<std::optional<Incoming>> take(std::unique_lock<std::mutex>&);

  // Never held together with the connection's locks: the reader pushes after it has let go
  // of the routing table's.
  std::mutex mutex_;
  std::condition_variable ready_;   // something was queued, or the inbox ended
  std::deque<Incoming> queue_;      // guarded by mutex_
  std::optional<ClientError> end_;  // guarded by mutex_
};

}  // namespace orvantix::ibkr::tws
