// One connection to TWS: the socket, its writer, the reader thread's body and the routing table it works from.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/deadline.hpp"
#include "ibkr/tws/gate.hpp"
#include "ibkr/tws/inbox.hpp"
#include "ibkr/tws/routing.hpp"
#include "ibkr/tws/types.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr::tws {

// Request ids count down from here while order ids count up from TWS's next valid id, so an
// error message's id always tells which of the two it is about. (2147483647 itself is
// TWS's "unset".)
inline constexpr int kTopRequestId = 2147483646;

// The socket, its writer and the routing table the reader thread works from.
class Connection {
 public:
  // Takes over `fd`, a socket past the handshake; it is closed with the connection.
  Connection(int fd, std::string address, int server_version, ClientSettings settings);
  ~Connection();

  int server_version() const { return server_version_; }
  const ClientSettings& settings() const { return settings_; }
  const std::string& address() const { return address_; }
  RequestGate& gate(Slot slot) { return gates_[static_cast<int>(slot)]; }

  std::atomic<int> next_order_id{1};
  std::atomic<int> next_request_id{kTopRequestId};

  bool closed() const { return closed_.load(); }

  ClientError no_connection() const;

  // Closes the socket once; the first reason is the one every waiter is told.
  void close(std::string reason, bool reset = false);

  // What waiters are told once the connection is closed.
  ClientError lost() const;

  ClientResult<void> send(const Fields& fields);

  // The answers of the requests without ids carry none either, so what an earlier request
  // of a kind still gets (its late end marker after it timed out, a position update TWS sent
  // before it took the cancel) would land in the next request of that kind. A fence ends
  // that: reqCurrentTime goes out after the old request, TWS answers in order, and until
  // its answer arrives every message of that kind is dropped.
  ClientResult<void> send_fence(Slot slot);

  ClientResult<void> add_request(int req_id, std::shared_ptr<Inbox> inbox);
  void remove_request(int req_id);

  ClientResult<void> set_slot(Slot slot, std::shared_ptr<Inbox> inbox);
  void clear_slot(Slot slot);

  // An order-update stream (no order id) or the answers of one cancel (that order's id).
  ClientResult<void> add_watcher(std::optional<int> order_id, std::shared_ptr<Inbox> inbox);
  void remove_inbox(const Inbox* inbox);

  // Connect-time: true once both managedAccounts and nextValidId arrived; false when the
  // connection closed or the deadline passed first.
  bool wait_ready(Deadline deadline);
  // Why the connection did not become ready (for the connect error).
  struct NotReady {
    bool closed = false;
    bool reset = false;
    std::string reason;
    std::string tws_message;
  };
  NotReady not_ready() const;

  // The reader thread's body: reads until the socket closes, routing every message.
  void run_reader(std::string already_read);

 private:
  // Writes one whole frame; `write_mutex_` is held.
  ClientResult<void> write_frame(const std::string& frame);

  ClientError no_connection_locked() const;

  bool drain(FrameReader& frames);

  // Routes one message and hands it to its recipients.
  void dispatch(Incoming message);
  // What the connection itself takes from a message; `mutex_` is held.
  void apply_bookkeeping(const Incoming& message, Bookkeeping bookkeeping);

  const int fd_;
  const std::string address_;
  const int server_version_;
  const ClientSettings settings_;

  std::mutex write_mutex_;
  std::atomic<bool> closed_{false};

  mutable std::mutex mutex_;  // everything below
  std::condition_variable ready_changed_;
  bool ready_ = false;
  bool have_accounts_ = false;
  bool have_next_id_ = false;
  bool reset_ = false;
  std::string reason_;
  std::string pre_ready_message_;
  RoutingTable routes_;

  RequestGate gates_[static_cast<int>(Slot::kCount)];
};

}  // namespace orvantix::ibkr::tws
