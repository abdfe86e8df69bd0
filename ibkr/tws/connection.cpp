// One connection to TWS: the writer under its lock, the reader thread's loop, and the routing of
// what it reads.
#include "ibkr/tws/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "ibkr/tws/decode.hpp"
#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/errors.hpp"

namespace orvantix::ibkr::tws {

namespace {

// The text as a trader can read it: control characters as \xHH, cut after 40 characters.
std::string shown_text(std::string_view text) {
  // The cut is a byte count, so multi-byte characters take more than one of the 40, and each
  // escaped byte grows to four characters, so the result can be longer than 40. For example, a
  // text of 50 plain ASCII bytes keeps its first 40 and ends in "...".
  constexpr std::size_t kShown = 40;
  // The loop below steps back over UTF-8 continuation bytes (10xxxxxx). If byte 40 is the second
  // byte of a two-byte character that starts at byte 39, cut becomes 39 and that whole character
  // is dropped.
  std::size_t cut = std::min(text.size(), kShown);
  // Never in the middle of a UTF-8 character.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  std::string out;
  for (std::size_t i = 0; i < cut; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Only C0 controls and DEL are escaped: a tab becomes \x09. Bytes from 0x80 up pass through
    // unchanged, so UTF-8 text stays readable.
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out += text[i];
    }
  }
  // The back-off above runs only while cut is below the size, so "..." marks exactly the texts
  // that were longer than what is shown.
  if (cut < text.size()) out += "...";
  return out;
}

// Every text this client writes passes here first, whoever supplied it.
ClientResult<void> check_texts(const Fields& fields) {
  // The first field that holds a control character refuses the whole message. The index that
  // first_control_character returns is used to print the offending byte.
  for (const auto& field : fields) {
    if (auto at = first_control_character(field)) {
      return std::unexpected(make_error(
          ClientError::Kind::BadText,
          fmt::format(
              "the text \"{}\" holds the control character 0x{:02X}, which cannot be sent to "
              "TWS/Gateway; nothing was sent",
              shown_text(field), static_cast<unsigned char>(field[*at]))));
    }
  }
  // An empty result means every field passed.
  return {};
}

}  // namespace

Connection::Connection(int fd, std::string address, int server_version, ClientSettings settings)
    : fd_(fd), address_(std::move(address)), server_version_(server_version), settings_(settings) {}

// close() only shuts the socket down; the descriptor is released here. fd_ therefore keeps naming
// this socket for as long as any thread can still call send or recv on it.
Connection::~Connection() { ::close(fd_); }

// --- Lifecycle: Connecting, Ready, Closed.

void Connection::close(std::string reason, bool reset) {
  // The inboxes are collected under mutex_ but ended after it is released, so end() never runs
  // while the connection's lock is held.
  std::vector<std::shared_ptr<Inbox>> inboxes;
  {
    std::lock_guard lock(mutex_);
    // A second close is ignored, so the first reason and reset flag are the ones every waiter and
    // caller is told.
    if (state_ == State::Closed) return;
    // before_ready records whether the state was still Connecting. ready_reached uses it to tell a
    // failed connect from a drop after Ready.
    closure_ = Closure{std::move(reason), reset, state_ == State::Connecting};
    state_ = State::Closed;
    for (auto& [id, inbox] : routes_.requests) inboxes.push_back(inbox);
    for (auto& inbox : routes_.slots) {
      if (inbox) inboxes.push_back(inbox);
    }
    for (auto& watcher : routes_.watchers) inboxes.push_back(watcher.inbox);
  }
  ::shutdown(fd_, SHUT_RDWR);
  // lost() takes mutex_ itself, so it can only be called after the block above has released it.
  ClientError lost = this->lost();
  for (auto& inbox : inboxes) inbox->end(lost);
  // Wakes wait_ready, whose predicate now sees that the state has left Connecting.
  ready_changed_.notify_all();
}

void Connection::become_ready() {
  state_ = State::Ready;
  ready_changed_.notify_all();
}

bool Connection::ready_reached() const {
  // A connection that became Ready and closed afterwards still counts as reached. Only a close
  // while Connecting yields false.
  return state_ == State::Ready || (state_ == State::Closed && !closure_.before_ready);
}

bool Connection::wait_ready(Deadline deadline) {
  std::unique_lock lock(mutex_);
  // This also returns when the deadline passes with the state still Connecting. ready_reached then
  // returns false.
  ready_changed_.wait_until(lock, deadline, [&] { return state_ != State::Connecting; });
  return ready_reached();
}

// All fields are read under one lock, so the reason, reset flag and pre-ready message agree with
// each other.
Connection::NotReady Connection::not_ready() const {
  std::lock_guard lock(mutex_);
  return NotReady{state_ == State::Closed, closure_.reset, closure_.reason, pre_ready_message_,
                  pre_ready_code_};
}

ClientError Connection::no_connection() const {
  std::lock_guard lock(mutex_);
  return no_connection_locked();
}

ClientError Connection::no_connection_locked() const {
  return make_error(
      ClientError::Kind::NoConnection,
      fmt::format("No connection to TWS/Gateway at {} ({})", address_, closure_.reason));
}

ClientError Connection::lost() const {
  std::lock_guard lock(mutex_);
  return make_error(
      ClientError::Kind::ConnectionLost,
      fmt::format("connection to TWS/Gateway at {} lost: {}", address_, closure_.reason));
}

// --- The writer.

ClientResult<void> Connection::send(const Fields& fields) {
  // The text check runs before encoding and before the writer's lock, so a refused message takes
  // no lock and writes no byte.
  if (auto clean = check_texts(fields); !clean) return clean;
  std::string frame = encode_frame(fields);
  // Holding write_mutex_ across the whole frame keeps the bytes of concurrent senders from
  // interleaving on the socket.
  std::lock_guard lock(write_mutex_);
  return write_frame(frame);
}

ClientResult<void> Connection::send_fence(Slot slot) {
  std::string frame = encode_frame(encode_req_current_time());
  std::lock_guard lock(write_mutex_);
  // This check under the writer's lock keeps a fence from being registered on a connection that
  // has already closed. A close that comes later is seen by write_frame.
  if (closed()) return std::unexpected(no_connection());
  {
    // Registered in the order the fences go out, under the writer's lock. A gateway that
    // never answers must not stop that kind of request for good: a fence lapses after
    // the longest a request may wait.
    std::lock_guard state(mutex_);
    // Fences are pushed at the back, and FenceAnswered pops the front. With a request_timeout of
    // 5000 ms, a fence sent at time t lapses at t + 5 s.
    routes_.fences.push_back(Fence{slot, Clock::now() + settings_.request_timeout});
  }
  return write_frame(frame);
}

ClientResult<void> Connection::write_frame(const std::string& frame) {
  if (closed()) return std::unexpected(no_connection());
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. A short
    // write just loops to send the rest of the frame.
    ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // errno is saved before the formatting and close calls below, which may change it.
    int error = errno;
    // Half a frame on the wire leaves the stream unusable, so the connection goes.
    std::string reason =
        error == EAGAIN || error == EWOULDBLOCK
            ? fmt::format("a send blocked for more than {} ms", millis(settings_.request_timeout))
        : error == ECONNRESET ? std::string("connection reset by TWS/Gateway")
                              : "send failed: " + errno_text(error);
    // reset is true only for ECONNRESET. close takes mutex_ while write_mutex_ is held, which the
    // lock order allows.
    close(reason, error == ECONNRESET);
    // This reports the reason that was stored first, which may be another thread's if it closed
    // first.
    return std::unexpected(no_connection());
  }
  return {};
}

// --- Who waits for what.

ClientResult<void> Connection::add_request(int req_id, std::shared_ptr<Inbox> inbox) {
  std::lock_guard lock(mutex_);
  // Refusing after Closed matters because close has already ended every inbox it found; one added
  // now would never be ended.
  if (state_ == State::Closed) return std::unexpected(no_connection_locked());
  // A req_id that is already present has its earlier inbox replaced. From then on, close no longer
  // sees the earlier inbox.
  routes_.requests[req_id] = std::move(inbox);
  return {};
}

void Connection::remove_request(int req_id) {
  std::lock_guard lock(mutex_);
  routes_.requests.erase(req_id);
}

ClientResult<void> Connection::set_slot(Slot slot, std::shared_ptr<Inbox> inbox) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Closed) return std::unexpected(no_connection_locked());
  // A slot holds one inbox, so setting it replaces whatever was there.
  routes_.slots[static_cast<std::size_t>(slot)] = std::move(inbox);
  return {};
}

void Connection::clear_slot(Slot slot) {
  std::lock_guard lock(mutex_);
  // An emptied slot holds null, which close skips.
  routes_.slots[static_cast<std::size_t>(slot)].reset();
}

ClientResult<void> Connection::add_watcher(std::optional<int> order_id,
                                           std::shared_ptr<Inbox> inbox) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Closed) return std::unexpected(no_connection_locked());
  routes_.watchers.push_back(Watcher{order_id, std::move(inbox)});
  return {};
}

void Connection::remove_inbox(const Inbox* inbox) {
  std::lock_guard lock(mutex_);
  // Only watchers and requests are searched by pointer; slots are emptied through clear_slot.
  std::erase_if(routes_.watchers, [&](const Watcher& w) { return w.inbox.get() == inbox; });
  std::erase_if(routes_.requests, [&](const auto& entry) { return entry.second.get() == inbox; });
}

// --- The reader: frames, messages, routes.

void Connection::run_reader(std::string already_read) {
  FrameReader frames;
  // Bytes that arrived together with the handshake reply are framed first. If they already make
  // the stream unreadable, the reader returns before any recv.
  frames.feed(already_read);
  if (!drain(frames)) return;
  // The buffer is reused for every recv; FrameReader joins a frame that arrives split over several
  // reads.
  std::string buffer(65536, '\0');
  while (true) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      // Only a read that returned bytes moves last_heard_; EINTR and errors leave it alone.
      last_heard_.store(Clock::now().time_since_epoch().count());
      frames.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (!drain(frames)) return;
    } else if (n == 0) {
      // A recv that returns 0 is the peer's orderly close.
      close("closed by TWS/Gateway");
      return;
    } else if (errno != EINTR) {
      int error = errno;
      if (error == ECONNRESET) {
        close("connection reset by TWS/Gateway", true);
      } else if (error == ETIMEDOUT) {
        // The keepalive probes, or a send, went unanswered.
        close("TWS/Gateway stopped answering (connection timed out)");
      } else {
        close("read failed: " + errno_text(error));
      }
      return;
    }
  }
}

bool Connection::drain(FrameReader& frames) {
  while (true) {
    auto frame = frames.next();
    // next() has three outcomes. An error means the framing itself broke and the stream closes. An
    // empty value means no whole frame is buffered yet. A frame that carries its own error is
    // skipped.
    if (!frame) {
      close("unreadable stream: " + frame.error());
      return false;
    }
    if (!*frame) return true;
    Frame& whole = **frame;
    // The frame's bounds are known even when its content is not, so the stream stays in step and
    // only this one message is lost.
    if (!whole) {
      core::diag("[tws] skipped a message TWS sent: {}", whole.error());
      continue;
    }
    auto message = decode_message(*whole, server_version_);
    if (!message) {
      core::diag("[tws] skipped a message TWS sent: {}", message.error());
      continue;
    }
    dispatch(std::move(*message));
  }
}

void Connection::dispatch(Incoming message) {
  std::vector<std::shared_ptr<Inbox>> targets;
  {
    std::lock_guard lock(mutex_);
    // An answer without an id is routed after the fences that lapsed stop holding its kind back.
    if (slot_of(message)) drop_lapsed_fences(routes_, Clock::now());
    Destination destination = route(message, routes_);
    // Bookkeeping runs under the same lock as routing, so fences, readiness and the route table
    // change together with registrations and close.
    apply_bookkeeping(message, destination.bookkeeping);
    targets = recipients(destination, routes_);
  }
  // Delivery happens after the lock is released, so a slow inbox holds up neither registration nor
  // close.
  for (const auto& target : targets) target->push(message);
}

std::optional<std::string> Connection::link_trouble() const {
  std::lock_guard lock(mutex_);
  return link_trouble_;
}

void Connection::raise_next_order_id(int order_id) {
  int current = next_order_id.load();
  // On failure, compare_exchange_weak reloads current, and the loop stops once another thread has
  // raised it to order_id or higher. From 10, a call with 12 gives 12; a call with 8 leaves 10.
  while (current < order_id && !next_order_id.compare_exchange_weak(current, order_id)) {
  }
}

void Connection::apply_bookkeeping(const Incoming& message, Bookkeeping bookkeeping) {
  switch (bookkeeping) {
    case Bookkeeping::None: break;
    case Bookkeeping::NextValidId:
      // nextValidId only ever raises: if an open order 40 already moved the sequence to 41, a
      // nextValidId of 30 leaves it at 41.
      raise_next_order_id(std::get<in::NextValidId>(message).order_id);
      have_next_id_ = true;
      break;
    case Bookkeeping::OrderIdShown: {
      // TWS refuses an id that any client's order it has shown this connection already holds
      // (103, duplicate order id), whatever nextValidId said: a client that lists every
      // client's open orders places above all of them.
      const auto* open = std::get_if<OpenOrder>(&message);
      const int order_id = open ? open->order.order_id : std::get<OrderStatus>(message).order_id;
      // The guard keeps order_id + 1 from overflowing int. When order 41 is shown, the next id
      // becomes at least 42.
      if (order_id < std::numeric_limits<int>::max()) raise_next_order_id(order_id + 1);
      break;
    }
    case Bookkeeping::ManagedAccounts: have_accounts_ = true; break;
    // TWS answers fences in the order they were sent, so an answer always settles the oldest one.
    case Bookkeeping::FenceAnswered: routes_.fences.pop_front(); break;
    case Bookkeeping::ConnectionMessage: {
      const auto& m = std::get<TwsMessage>(message);
      // Only non-notice messages that arrive before Ready are kept, and each one overwrites the
      // last.
      if (!ready_reached() && !m.is_notice()) {
        pre_ready_message_ = m.text;
        pre_ready_code_ = m.code;
      }
      // The link state is tracked whether or not the connection is ready yet.
      if (m.code == 1100) {
        link_trouble_ = m.text;
      } else if (m.code == 1101 || m.code == 1102) {
        link_trouble_.reset();
      }
      core::debug_log("[tws] message {}: {}", m.code, m.text);
      break;
    }
  }
  // This runs after every message, so managedAccounts and nextValidId can arrive in either order.
  // Once the state has left Connecting, it never fires again.
  if (state_ == State::Connecting && have_accounts_ && have_next_id_) become_ready();
}

}  // namespace orvantix::ibkr::tws
