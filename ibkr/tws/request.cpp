// The one way a request that waits for its whole answer runs: register, send, collect, cancel,
// release.
#include "ibkr/tws/request.hpp"

#include <memory>

#include <fmt/format.h>

#include "ibkr/tws/deadline.hpp"
#include "ibkr/tws/errors.hpp"
#include "ibkr/tws/inbox.hpp"

namespace orvantix::ibkr::tws {

namespace {

ClientError timed_out(const Connection& connection, std::string_view what) {
  return make_error(
      ClientError::Kind::TimedOut,
      fmt::format("no complete answer from TWS/Gateway to the {} request within {} ms", what,
                  millis(connection.settings().request_timeout)));
}

// Reads an inbox until `handle` reports the answer complete (true), fails, or time runs out.
ClientResult<void> collect(Connection& connection, Inbox& inbox, Deadline deadline,
                           std::string_view what, const AnswerHandler& handle) {
  while (true) {
    auto next = inbox.pop_until(deadline);
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::unexpected(timed_out(connection, what));
    ClientResult<bool> done = handle(**next);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
}

// Takes one of the one-at-a-time request kinds for the length of one request.
class SlotUse {
 public:
  SlotUse(Connection& connection, Slot slot) : connection_(connection), slot_(slot) {}
  ~SlotUse() {
    if (registered_) {
      connection_.clear_slot(slot_);
      // Before the next request of this kind can go out. Positions always need it: TWS
      // streams changes until it has taken the cancel, which went out just before.
      if (slot_ == Slot::Positions || !answered_) (void)connection_.send_fence(slot_);
    }
    if (locked_) connection_.gate(slot_).unlock();
  }
  // The whole answer arrived: nothing more of this request is to come.
  void answered() { answered_ = true; }
  ClientResult<std::shared_ptr<Inbox>> open(Deadline deadline, std::string_view what) {
    if (!connection_.gate(slot_).try_lock_until(deadline)) {
      return std::unexpected(
          make_error(ClientError::Kind::TimedOut,
                     fmt::format("an earlier {} request was still running after {} ms", what,
                                 millis(connection_.settings().request_timeout))));
    }
    locked_ = true;
    auto inbox = std::make_shared<Inbox>();
    if (auto added = connection_.set_slot(slot_, inbox); !added)
      return std::unexpected(added.error());
    registered_ = true;
    return inbox;
  }

 private:
  Connection& connection_;
  Slot slot_;
  bool locked_ = false;
  bool registered_ = false;
  bool answered_ = false;
};

// Holds a request id in the routing table for the length of one request.
class RequestUse {
 public:
  RequestUse(Connection& connection, int req_id) : connection_(connection), req_id_(req_id) {}
  ~RequestUse() {
    if (registered_) connection_.remove_request(req_id_);
  }
  ClientResult<std::shared_ptr<Inbox>> open() {
    auto inbox = std::make_shared<Inbox>();
    if (auto added = connection_.add_request(req_id_, inbox); !added)
      return std::unexpected(added.error());
    registered_ = true;
    return inbox;
  }

 private:
  Connection& connection_;
  int req_id_;
  bool registered_ = false;
};

// What every request does once its inbox is registered: send, collect, cancel.
ClientResult<void> exchange(Connection& connection, Inbox& inbox, Deadline deadline,
                            const Request& request, const AnswerHandler& handle) {
  if (auto sent = connection.send(request.message); !sent) return sent;
  auto done = collect(connection, inbox, deadline, request.name, handle);
  if (!request.cancel.empty() && !connection.closed()) (void)connection.send(request.cancel);
  return done;
}

}  // namespace

ClientResult<void> run_request(Connection& connection, Slot slot, const Request& request,
                               const AnswerHandler& handle) {
  Deadline deadline = Clock::now() + connection.settings().request_timeout;
  SlotUse use(connection, slot);
  auto inbox = use.open(deadline, request.name);
  if (!inbox) return std::unexpected(inbox.error());
  auto done = exchange(connection, **inbox, deadline, request, handle);
  if (done) use.answered();
  return done;
}

ClientResult<void> run_request(Connection& connection, int req_id, const Request& request,
                               const AnswerHandler& handle) {
  Deadline deadline = Clock::now() + connection.settings().request_timeout;
  RequestUse use(connection, req_id);
  auto inbox = use.open();
  if (!inbox) return std::unexpected(inbox.error());
  return exchange(connection, **inbox, deadline, request, handle);
}

}  // namespace orvantix::ibkr::tws
