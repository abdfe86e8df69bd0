// One connection to TWS: the socket, its writer, the reader thread's body and the routing table it
// works from.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// The socket, its writer and the routing table the reader thread works from. Shared by the
// client, its streams and the reader thread; every member may be called from any thread.
class Connection {
 public:
  // Takes over `fd`, a socket past the handshake; it is closed with the connection.
  Connection(int fd, std::string address, int server_version, ClientSettings settings);
  ~Connection();

  int server_version() const { return server_version_; }
  const ClientSettings& settings() const { return settings_; }
  const std::string& address() const { return address_; }
  RequestGate& gate(Slot slot) { return gates_[static_cast<int>(slot)]; }

  // Sequences taken without a lock; the reader raises the order ids to each nextValidId and
  // above the id of every open order and status TWS shows, whichever client's.
  std::atomic<int> next_order_id{1};
  std::atomic<int> next_request_id{kTopRequestId};

  // --- Lifecycle.

  // False until the connection has closed, for whatever reason. Takes no lock.
  bool closed() const { return state_.load() == State::Closed; }
  // What TWS last said of its own link to IB while that link is down (1100), none once it
  // came back (1101, 1102) or when it never said: kept from the first message on, so news
  // that came before anyone listened for it is not lost.
  std::optional<std::string> link_trouble() const;

  // The move to Closed: closes the socket once, and the first reason is the one every waiter
  // is told. `reset` says TWS reset the connection rather than closing it.
  void close(std::string reason, bool reset = false);

  // Connect-time: true once the connection is Ready (both managedAccounts and nextValidId
  // arrived); false when it closed or the deadline passed first.
  bool wait_ready(Deadline deadline);
  // Why the connection did not become ready (for the connect error).
  struct NotReady {
    bool closed = false;
    bool reset = false;
    std::string reason;
    std::string tws_message;
    int tws_code = 0;  // the code of `tws_message`
  };
  NotReady not_ready() const;

  // When the reader last took a byte from the socket (the handshake's reply counts).
  Deadline last_heard() const { return Deadline(Clock::duration(last_heard_.load())); }

  // What a call is told once the connection is closed.
  ClientError no_connection() const;
  // What waiters are told once the connection is closed.
  ClientError lost() const;

  // --- The writer.

  // Sends one message whole, or nothing: a text with a control character is refused before
  // anything goes out, and a send that fails half-way closes the connection.
  ClientResult<void> send(const Fields& fields);

  // The answers of the requests without ids carry none either, so what an earlier request
  // of a kind still gets (its late end marker after it timed out, a position update TWS sent
  // before it took the cancel) would land in the next request of that kind. A fence ends
  // that: reqCurrentTime goes out after the old request, TWS answers in order, and until
  // its answer arrives every message of that kind is dropped.
  ClientResult<void> send_fence(Slot slot);

  // --- Who waits for what. Registering fails once the connection is closed, so nobody waits
  // for an answer that cannot come.

  ClientResult<void> add_request(int req_id, std::shared_ptr<Inbox> inbox);
  void remove_request(int req_id);

  ClientResult<void> set_slot(Slot slot, std::shared_ptr<Inbox> inbox);
  void clear_slot(Slot slot);

  // An order-update stream (no order id) or the answers of one cancel (that order's id).
  ClientResult<void> add_watcher(std::optional<int> order_id, std::shared_ptr<Inbox> inbox);
  void remove_inbox(const Inbox* inbox);

  // --- The reader.

  // The reader thread's body: reads until the socket closes, routing every message.
  void run_reader(std::string already_read);

 private:
  // Connecting → Ready once TWS has sent the managed accounts and the next valid id;
  // Connecting or Ready → Closed, once, whoever closes first.
  enum class State { Connecting, Ready, Closed };
  // Why the connection closed, kept beside the state from the move to Closed on.
  struct Closure {
    std::string reason;         // what every waiter is told
    bool reset = false;         // TWS reset the connection rather than closing it
    bool before_ready = false;  // it closed while still Connecting
  };

  // The move to Ready, once both facts it waits for are in.
  // REQUIRES: mutex_ is held.
  void become_ready();
  // Whether the connection was Ready at some point, even if closed since.
  // REQUIRES: mutex_ is held.
  bool ready_reached() const;
  // REQUIRES: mutex_ is held.
  ClientError no_connection_locked() const;

  // Writes one whole frame.
  // REQUIRES: write_mutex_ is held.
  ClientResult<void> write_frame(const std::string& frame);

  // Routes every whole frame `frames` holds; false once the stream cannot go on.
  bool drain(FrameReader& frames);
  // Routes one message and hands it to its recipients.
  void dispatch(Incoming message);
  // What the connection itself takes from a message.
  // REQUIRES: mutex_ is held.
  void apply_bookkeeping(const Incoming& message, Bookkeeping bookkeeping);
  // Moves the order-id sequence up to `order_id` when it is behind; never down.
  void raise_next_order_id(int order_id);

  const int fd_;
  const std::string address_;
  const int server_version_;
  const ClientSettings settings_;

  // Lock order: write_mutex_ before mutex_. A send that fails closes the connection and a
  // fence registers itself, both while the writer's lock is held; nothing under mutex_
  // sends. A request may hold its kind's gate around both.

  // Keeps frames whole on the wire: held across the blocking send of one frame.
  std::mutex write_mutex_;

  mutable std::mutex mutex_;
  std::condition_variable ready_changed_;  // the state left Connecting
  // Changed only by become_ready and close, under mutex_; atomic so that closed() can be
  // asked without it.
  std::atomic<State> state_{State::Connecting};
  Closure closure_;  // guarded by mutex_
  // The two facts the move to Ready waits for; TWS sends them in either order.
  bool have_accounts_ = false;  // guarded by mutex_
  bool have_next_id_ = false;   // guarded by mutex_
  // An error TWS sent about the connection before it was ready (a refused client id), for
  // the connect failure.
  std::string pre_ready_message_;            // guarded by mutex_
  int pre_ready_code_ = 0;                   // guarded by mutex_
  std::optional<std::string> link_trouble_;  // guarded by mutex_
  // Clock ticks of the last byte read; written by the reader alone.
  std::atomic<Clock::rep> last_heard_{Clock::now().time_since_epoch().count()};
  RoutingTable routes_;  // guarded by mutex_

  // One request of each id-less kind at a time; each gate has its own lock.
  RequestGate gates_[static_cast<int>(Slot::kCount)];
};

}  // namespace orvantix::ibkr::tws
