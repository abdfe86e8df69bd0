// The calls that go out once: the connection kept ready for them, and one hop sent on it (or
// on one opened for it) exactly once, over HTTP/1.1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "dxtrade/http_hop.hpp"
#include "dxtrade/unused_connection.hpp"

namespace orvantix::dxtrade::transport {

LinkEndpoint endpoint_of(const Origin& origin);

// The one connection held open for the next Repeat::Never call, and the thread that keeps it:
// it opens one while none is held and no such call runs, replaces one that has waited
// `lifetime`, and drops one at once when the server closes it (its socket turns readable with
// nothing for us on it), opening the next one then. The thread ends when this is destroyed:
// the event on ending_fd_ cuts short whatever it waits for, a connect included, and every
// connection it opened is closed before it returns.
class ReadyConnections {
 public:
  ReadyConnections(const ConnectionMaker& maker, std::chrono::milliseconds connect_timeout,
                   std::chrono::milliseconds lifetime);
  ~ReadyConnections();
  ReadyConnections(const ReadyConnections&) = delete;
  ReadyConnections& operator=(const ReadyConnections&) = delete;

  // Keeps one to `endpoint` from now on (the keeper starts with the first call).
  void keep(LinkEndpoint endpoint);
  // Closes the held one and opens none until keep again.
  void stop();
  bool wait_for_held(std::chrono::milliseconds limit);
  // The held connection when it goes to `endpoint`; the caller owns it from here.
  std::unique_ptr<UnusedConnection> take(const LinkEndpoint& endpoint);
  // A Repeat::Never call runs from begin to end; no connection is opened meanwhile, so the
  // next one is ready after it rather than competing with it.
  void begin_change();
  void end_change();

 private:
  void wake();
  bool pause(std::unique_lock<std::mutex>& lock, int watched, LinkClock::time_point until);
  // Waits kRetryPause before the next connect, or until the agent ends.
  void rest(std::unique_lock<std::mutex>& lock);
  void run();

  static constexpr std::chrono::seconds kRetryPause{1};
  const ConnectionMaker& maker_;
  const std::chrono::milliseconds connect_timeout_;
  const std::chrono::milliseconds lifetime_;
  const int ending_fd_;  // signalled once, by the destructor; never drained
  const int wake_fd_;    // signalled at every change the keeper must look at; drained by it
  std::mutex mutex_;
  std::condition_variable changed_;         // for callers waiting for a held connection
  std::optional<LinkEndpoint> endpoint_;    // guarded by mutex_
  std::unique_ptr<UnusedConnection> held_;  // guarded by mutex_
  LinkClock::time_point held_since_;        // guarded by mutex_
  int running_changes_ = 0;                 // guarded by mutex_
  // guarded by mutex_: held ones the server closed within kRetryPause of opening, in a row
  int quick_closes_ = 0;
  bool stopping_ = false;  // guarded by mutex_
  std::thread keeper_;
};

// One hop of a Repeat::Never call, sent once: on the ready connection when it goes to the
// hop's origin and is still unused, else on one opened for it within `connect_limit`. A
// time-out's text names the whole wait since `call_started`.
HopOutcome perform_once_hop(ReadyConnections& ready, const ConnectionMaker& maker,
                            const HttpAgentSettings& settings, const Hop& hop, const Origin& origin,
                            LinkClock::time_point call_started, LinkClock::time_point deadline,
                            std::chrono::milliseconds connect_limit);

}  // namespace orvantix::dxtrade::transport
