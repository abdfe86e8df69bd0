// The TWS API client: socket set-up and handshake, the reader thread, routing and the requests.
#include "ibkr/tws/client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "ibkr/tws/deadline.hpp"
#include "ibkr/tws/decode.hpp"
#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/errors.hpp"
#include "ibkr/tws/gate.hpp"
#include "ibkr/tws/handshake.hpp"
#include "ibkr/tws/inbox.hpp"
#include "ibkr/tws/socket.hpp"
#include "ibkr/tws/versions.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr::tws {

namespace {

// Request ids count down from here while order ids count up from TWS's next valid id, so an
// error message's id always tells which of the two it is about. (2147483647 itself is
// TWS's "unset".)
constexpr int kTopRequestId = 2147483646;

// The text as a trader can read it: control characters as \xHH, cut after 40 characters.
std::string shown_text(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::size_t cut = std::min(text.size(), kShown);
  // Never in the middle of a UTF-8 character.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  for (std::size_t i = 0; i < cut; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out += text[i];
    }
  }
  if (cut < text.size()) out += "...";
  return out;
}

// Every text this client writes passes here first, whoever supplied it.
ClientResult<void> check_texts(const Fields& fields) {
  for (const auto& field : fields) {
    if (auto at = first_control_character(field)) {
      return std::unexpected(make_error(
          ClientError::Kind::BadText,
          fmt::format("the text \"{}\" holds the control character 0x{:02X}, which cannot be sent to "
                      "TWS/Gateway; nothing was sent",
                      shown_text(field), static_cast<unsigned char>(field[*at]))));
    }
  }
  return {};
}

}  // namespace

// The requests whose answers carry no request id; one of each kind is in flight at a time.
enum class Slot { Positions, OpenOrders, ManagedAccounts, NextValidId, kCount };

// The socket, its writer and the routing table the reader thread works from.
class Connection {
 public:
  Connection(int fd, std::string address, int server_version, ClientSettings settings)
      : fd_(fd), address_(std::move(address)), server_version_(server_version),
        settings_(settings) {}
  ~Connection() { ::close(fd_); }

  int server_version() const { return server_version_; }
  const ClientSettings& settings() const { return settings_; }
  const std::string& address() const { return address_; }
  RequestGate& gate(Slot slot) { return gates_[static_cast<int>(slot)]; }

  std::atomic<int> next_order_id{1};
  std::atomic<int> next_request_id{kTopRequestId};

  bool closed() const { return closed_.load(); }

  ClientError no_connection() const {
    std::lock_guard lock(mutex_);
    return make_error(ClientError::Kind::NoConnection,
                      fmt::format("No connection to TWS/Gateway at {} ({})", address_, reason_));
  }

  // Closes the socket once; the first reason is the one every waiter is told.
  void close(std::string reason, bool reset = false) {
    std::vector<std::shared_ptr<Inbox>> inboxes;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      reason_ = std::move(reason);
      reset_ = reset;
      for (auto& [id, inbox] : requests_) inboxes.push_back(inbox);
      for (auto& inbox : slots_) {
        if (inbox) inboxes.push_back(inbox);
      }
      for (auto& watcher : watchers_) inboxes.push_back(watcher.inbox);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ClientError lost = this->lost();
    for (auto& inbox : inboxes) inbox->end(lost);
    ready_changed_.notify_all();
  }

  // What waiters are told once the connection is closed.
  ClientError lost() const {
    std::lock_guard lock(mutex_);
    return make_error(ClientError::Kind::ConnectionLost,
                      fmt::format("connection to TWS/Gateway at {} lost: {}", address_, reason_));
  }

  ClientResult<void> send(const Fields& fields) {
    if (auto clean = check_texts(fields); !clean) return clean;
    std::string frame = encode_frame(fields);
    std::lock_guard lock(write_mutex_);
    return write_frame(frame);
  }

  // The answers of the requests without ids carry none either, so what an earlier request
  // of a kind still gets (its late end marker after it timed out, a position update TWS sent
  // before it took the cancel) would land in the next request of that kind. A fence ends
  // that: reqCurrentTime goes out after the old request, TWS answers in order, and until
  // its answer arrives every message of that kind is dropped.
  ClientResult<void> send_fence(Slot slot) {
    std::string frame = encode_frame(encode_req_current_time());
    std::lock_guard lock(write_mutex_);
    if (closed_) return std::unexpected(no_connection());
    {
      // Registered in the order the fences go out, under the writer's lock. A gateway that
      // never answers must not stop that kind of request for good: a fence lapses after
      // the longest a request may wait.
      std::lock_guard state(mutex_);
      fences_.push_back(Fence{slot, Clock::now() + settings_.request_timeout});
      ++fenced_[static_cast<int>(slot)];
    }
    return write_frame(frame);
  }

  ClientResult<void> add_request(int req_id, std::shared_ptr<Inbox> inbox) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(no_connection_locked());
    requests_[req_id] = std::move(inbox);
    return {};
  }
  void remove_request(int req_id) {
    std::lock_guard lock(mutex_);
    requests_.erase(req_id);
  }

  ClientResult<void> set_slot(Slot slot, std::shared_ptr<Inbox> inbox) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(no_connection_locked());
    slots_[static_cast<int>(slot)] = std::move(inbox);
    return {};
  }
  void clear_slot(Slot slot) {
    std::lock_guard lock(mutex_);
    slots_[static_cast<int>(slot)].reset();
  }

  // An order-update stream (no order id) or the answers of one cancel (that order's id).
  ClientResult<void> add_watcher(std::optional<int> order_id, std::shared_ptr<Inbox> inbox) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(no_connection_locked());
    watchers_.push_back(Watcher{order_id, std::move(inbox)});
    return {};
  }
  void remove_inbox(const Inbox* inbox) {
    std::lock_guard lock(mutex_);
    std::erase_if(watchers_, [&](const Watcher& w) { return w.inbox.get() == inbox; });
    std::erase_if(requests_, [&](const auto& entry) { return entry.second.get() == inbox; });
  }

  // Connect-time: true once both managedAccounts and nextValidId arrived; false when the
  // connection closed or the deadline passed first.
  bool wait_ready(Deadline deadline) {
    std::unique_lock lock(mutex_);
    ready_changed_.wait_until(lock, deadline, [&] { return ready_ || closed_; });
    return ready_;
  }
  // Why the connection did not become ready (for the connect error).
  struct NotReady {
    bool closed = false;
    bool reset = false;
    std::string reason;
    std::string tws_message;
  };
  NotReady not_ready() const {
    std::lock_guard lock(mutex_);
    return NotReady{closed_, reset_, reason_, pre_ready_message_};
  }

  // The reader thread's body: reads until the socket closes, routing every message.
  void run_reader(std::string already_read) {
    FrameReader frames;
    frames.feed(already_read);
    if (!drain(frames)) return;
    std::string buffer(65536, '\0');
    while (true) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        frames.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!drain(frames)) return;
      } else if (n == 0) {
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

 private:
  // The oldest fence is answered or has lapsed; `mutex_` is held.
  void end_fence() {
    --fenced_[static_cast<int>(fences_.front().slot)];
    fences_.pop_front();
  }

  // Writes one whole frame; `write_mutex_` is held.
  ClientResult<void> write_frame(const std::string& frame) {
    if (closed_) return std::unexpected(no_connection());
    std::size_t sent = 0;
    while (sent < frame.size()) {
      ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      int error = errno;
      // Half a frame on the wire leaves the stream unusable, so the connection goes.
      std::string reason = error == EAGAIN || error == EWOULDBLOCK
                               ? fmt::format("a send blocked for more than {} ms",
                                             millis(settings_.request_timeout))
                           : error == ECONNRESET ? std::string("connection reset by TWS/Gateway")
                                                 : "send failed: " + errno_text(error);
      close(reason, error == ECONNRESET);
      return std::unexpected(no_connection());
    }
    return {};
  }

  struct Watcher {
    std::optional<int> order_id;
    std::shared_ptr<Inbox> inbox;
  };

  ClientError no_connection_locked() const {
    return make_error(ClientError::Kind::NoConnection,
                      fmt::format("No connection to TWS/Gateway at {} ({})", address_, reason_));
  }

  bool drain(FrameReader& frames) {
    while (true) {
      auto frame = frames.next();
      if (!frame) {
        close("unreadable stream: " + frame.error());
        return false;
      }
      if (!*frame) return true;
      Frame& whole = **frame;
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

  std::shared_ptr<Inbox> request(int req_id) {
    auto it = requests_.find(req_id);
    return it == requests_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Inbox> slot(Slot s) const { return slots_[static_cast<int>(s)]; }

  // Order-update streams, plus the cancels waiting on `order_id` when one is given.
  std::vector<std::shared_ptr<Inbox>> watchers(std::optional<int> order_id) const {
    std::vector<std::shared_ptr<Inbox>> out;
    for (const auto& w : watchers_) {
      if (!w.order_id || (order_id && *w.order_id == *order_id)) out.push_back(w.inbox);
    }
    return out;
  }

  static void deliver(const std::vector<std::shared_ptr<Inbox>>& targets, const Incoming& message) {
    for (const auto& target : targets) target->push(message);
  }

  void dispatch(Incoming message) {
    std::vector<std::shared_ptr<Inbox>> targets;
    {
      std::lock_guard lock(mutex_);
      auto add = [&](std::shared_ptr<Inbox> inbox) {
        if (inbox) targets.push_back(std::move(inbox));
      };
      // Behind a fence the message belongs to an earlier request of that kind.
      auto add_slot = [&](Slot s) {
        for (Deadline now = Clock::now(); !fences_.empty() && fences_.front().expires < now;) end_fence();
        if (fenced_[static_cast<int>(s)] == 0) add(slot(s));
      };
      std::visit(
          [&]<class M>(M& m) {
            if constexpr (std::is_same_v<M, in::NextValidId>) {
              int current = next_order_id.load();
              while (current < m.order_id && !next_order_id.compare_exchange_weak(current, m.order_id)) {
              }
              have_next_id_ = true;
              add_slot(Slot::NextValidId);
            } else if constexpr (std::is_same_v<M, in::ManagedAccounts>) {
              have_accounts_ = true;
              add_slot(Slot::ManagedAccounts);
            } else if constexpr (std::is_same_v<M, TwsMessage>) {
              if (auto inbox = request(m.id)) {
                add(inbox);
              } else {
                if (m.id == -1 && !ready_ && !m.is_notice()) pre_ready_message_ = m.text;
                if (m.id == -1) core::debug_log("[tws] message {}: {}", m.code, m.text);
                auto list = watchers(m.id >= 0 ? std::optional<int>(m.id) : std::nullopt);
                targets.insert(targets.end(), list.begin(), list.end());
              }
            } else if constexpr (std::is_same_v<M, AccountSummaryRow> ||
                                 std::is_same_v<M, in::AccountSummaryEnd> ||
                                 std::is_same_v<M, in::ContractData> ||
                                 std::is_same_v<M, in::ContractDataEnd> ||
                                 std::is_same_v<M, in::SymbolSamples> ||
                                 std::is_same_v<M, PnlUpdate> ||
                                 std::is_same_v<M, in::ExecutionEnd>) {
              add(request(m.req_id));
            } else if constexpr (std::is_same_v<M, PositionRow> || std::is_same_v<M, in::PositionEnd>) {
              add_slot(Slot::Positions);
            } else if constexpr (std::is_same_v<M, OpenOrder>) {
              add_slot(Slot::OpenOrders);
              auto list = watchers(std::nullopt);
              targets.insert(targets.end(), list.begin(), list.end());
            } else if constexpr (std::is_same_v<M, OrderStatus>) {
              add_slot(Slot::OpenOrders);
              auto list = watchers(m.order_id);
              targets.insert(targets.end(), list.begin(), list.end());
            } else if constexpr (std::is_same_v<M, in::OpenOrderEnd>) {
              add_slot(Slot::OpenOrders);
            } else if constexpr (std::is_same_v<M, in::CurrentTime>) {
              // Only fences ask for the time; the oldest one is answered.
              if (!fences_.empty()) end_fence();
            } else if constexpr (std::is_same_v<M, Execution>) {
              if (auto inbox = request(m.req_id)) {
                add(inbox);
              } else {
                auto list = watchers(std::nullopt);
                targets.insert(targets.end(), list.begin(), list.end());
              }
            } else if constexpr (std::is_same_v<M, CommissionReport>) {
              auto list = watchers(std::nullopt);
              targets.insert(targets.end(), list.begin(), list.end());
            }
          },
          message);
      if (!ready_ && have_accounts_ && have_next_id_) {
        ready_ = true;
        ready_changed_.notify_all();
      }
    }
    deliver(targets, message);
  }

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
  std::unordered_map<int, std::shared_ptr<Inbox>> requests_;
  std::shared_ptr<Inbox> slots_[static_cast<int>(Slot::kCount)];
  // The fences whose answers are still to come, in the order sent, and their count by slot.
  struct Fence {
    Slot slot;
    Deadline expires;
  };
  std::deque<Fence> fences_;
  int fenced_[static_cast<int>(Slot::kCount)] = {};
  std::vector<Watcher> watchers_;

  RequestGate gates_[static_cast<int>(Slot::kCount)];
};

namespace {

ClientError timed_out(const Connection& connection, std::string_view what) {
  return make_error(ClientError::Kind::TimedOut,
                    fmt::format("no complete answer from TWS/Gateway to the {} request within {} ms",
                                what, millis(connection.settings().request_timeout)));
}

// Reads an inbox until `handle` reports the answer complete (true), fails, or time runs out.
template <class Handle>
ClientResult<void> collect(Connection& connection, Inbox& inbox, Deadline deadline,
                           std::string_view what, Handle handle) {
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
      return std::unexpected(make_error(
          ClientError::Kind::TimedOut,
          fmt::format("an earlier {} request was still running after {} ms", what,
                      millis(connection_.settings().request_timeout))));
    }
    locked_ = true;
    auto inbox = std::make_shared<Inbox>();
    if (auto added = connection_.set_slot(slot_, inbox); !added) return std::unexpected(added.error());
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
    if (auto added = connection_.add_request(req_id_, inbox); !added) return std::unexpected(added.error());
    registered_ = true;
    return inbox;
  }

 private:
  Connection& connection_;
  int req_id_;
  bool registered_ = false;
};

// Turns an inbox message into a stream item: the item, nothing (pass over), or an error.
template <class T>
struct StreamItem;

template <>
struct StreamItem<OrderUpdate> {
  static ClientResult<std::optional<OrderUpdate>> from(Incoming& message) {
    return std::visit(
        []<class M>(M& m) -> ClientResult<std::optional<OrderUpdate>> {
          if constexpr (std::is_constructible_v<OrderUpdate, M>) {
            return OrderUpdate(std::move(m));
          } else {
            return std::nullopt;
          }
        },
        message);
  }
};

template <>
struct StreamItem<CancelAnswer> {
  static ClientResult<std::optional<CancelAnswer>> from(Incoming& message) {
    if (auto* status = std::get_if<OrderStatus>(&message)) return CancelAnswer(std::move(*status));
    if (auto* text = std::get_if<TwsMessage>(&message)) return CancelAnswer(std::move(*text));
    return std::nullopt;
  }
};

template <>
struct StreamItem<PnlUpdate> {
  static ClientResult<std::optional<PnlUpdate>> from(Incoming& message) {
    if (auto* update = std::get_if<PnlUpdate>(&message)) return std::move(*update);
    if (auto* text = std::get_if<TwsMessage>(&message)) {
      return refusal_or<std::optional<PnlUpdate>>(*text, std::nullopt);
    }
    return std::nullopt;
  }
};

}  // namespace

template <class T>
Stream<T>::Stream(std::shared_ptr<Connection> connection, std::shared_ptr<Inbox> inbox,
                  std::vector<std::string> cancel_fields)
    : connection_(std::move(connection)), inbox_(std::move(inbox)),
      cancel_fields_(std::move(cancel_fields)) {}

template <class T>
Stream<T>::Stream(Stream&&) noexcept = default;

template <class T>
Stream<T>& Stream<T>::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Stream gone(std::move(*this));
    connection_ = std::move(other.connection_);
    inbox_ = std::move(other.inbox_);
    cancel_fields_ = std::move(other.cancel_fields_);
  }
  return *this;
}

template <class T>
Stream<T>::~Stream() {
  if (!connection_) return;
  connection_->remove_inbox(inbox_.get());
  if (!cancel_fields_.empty() && !connection_->closed()) (void)connection_->send(cancel_fields_);
}

template <class T>
ClientResult<std::optional<T>> Stream<T>::try_next() {
  // A deadline already passed reads what is queued without waiting.
  return next_for(std::chrono::milliseconds::zero());
}

template <class T>
ClientResult<std::optional<T>> Stream<T>::next_for(std::chrono::milliseconds timeout) {
  Deadline deadline = Clock::now() + timeout;
  while (true) {
    auto next = inbox_->pop_until(deadline);
    if (!next) return std::unexpected(next.error());
    // A closed connection with nothing left queued is the loss, even in the moment before
    // the closing thread has ended this stream.
    if (!*next) {
      if (connection_->closed()) return std::unexpected(connection_->lost());
      return std::nullopt;
    }
    auto item = StreamItem<T>::from(**next);
    if (!item) {
      inbox_->end(item.error());
      return std::unexpected(item.error());
    }
    if (*item) return item;
  }
}

template class Stream<OrderUpdate>;
template class Stream<PnlUpdate>;
template class Stream<CancelAnswer>;

Client::Client(std::shared_ptr<Connection> connection, int client_id, ClientSettings settings)
    : connection_(std::move(connection)), client_id_(client_id), settings_(settings) {}

Client::~Client() {
  connection_->close("the client was released");
  if (reader_.joinable()) reader_.join();
}

bool Client::connected() const { return !connection_->closed(); }

void Client::disconnect() { connection_->close("disconnected"); }

ClientResult<std::shared_ptr<Client>> Client::connect(std::string_view address, int client_id,
                                                      ClientSettings settings) {
  Deadline deadline = Clock::now() + settings.connect_timeout;
  auto fd = open_socket(address, deadline, settings.connect_timeout);
  if (!fd) return std::unexpected(fd.error());
  set_connection_options(*fd, settings);

  auto hello = handshake(*fd, address, deadline, settings.connect_timeout);
  if (!hello) {
    ::close(*fd);
    return std::unexpected(hello.error());
  }

  auto connection = std::make_shared<Connection>(*fd, std::string(address), hello->server_version, settings);
  std::shared_ptr<Client> client(new Client(connection, client_id, settings));
  client->server_version_ = hello->server_version;
  client->connection_time_ = hello->connection_time;
  // The reader thread ends when the socket closes (disconnect, release of the client, or
  // TWS hanging up); the client joins it on release.
  client->reader_ = std::thread([connection, rest = std::move(hello->rest)]() mutable {
    // An exception escaping a thread ends the program; a reader that cannot go on (out of
    // memory) ends the connection instead, which every waiter sees as a loss.
    try {
      connection->run_reader(std::move(rest));
    } catch (const std::exception& error) {
      connection->close(std::string("the reader stopped: ") + error.what());
    } catch (...) {
      connection->close("the reader stopped");
    }
  });

  (void)connection->send(encode_start_api(client_id));
  if (connection->wait_ready(deadline)) return client;

  Connection::NotReady why = connection->not_ready();
  std::string tws = why.tws_message.empty() ? std::string() : ": " + why.tws_message;
  std::string text;
  if (why.closed && why.reset) {
    text = fmt::format("connection reset by TWS/Gateway at {} before the connection was ready{}",
                       address, tws);
  } else if (why.closed) {
    // TWS closes at once after refusing a client id (error 326); this is the same wording
    // as a close during the handshake.
    text = fmt::format("TWS/Gateway at {} closed the connection before it was ready (failed to "
                       "fill whole buffer){}",
                       address, tws);
  } else {
    text = fmt::format("TWS/Gateway at {} did not finish the connection within {} ms{}", address,
                       millis(settings.connect_timeout), tws);
  }
  return std::unexpected(make_error(ClientError::Kind::Connect, text));
}

ClientResult<std::vector<std::string>> Client::managed_accounts() {
  Deadline deadline = Clock::now() + settings_.request_timeout;
  SlotUse use(*connection_, Slot::ManagedAccounts);
  auto inbox = use.open(deadline, "managed accounts");
  if (!inbox) return std::unexpected(inbox.error());
  if (auto sent = connection_->send(encode_req_managed_accounts()); !sent) return std::unexpected(sent.error());
  std::vector<std::string> accounts;
  auto done = collect(*connection_, **inbox, deadline, "managed accounts",
                      [&](Incoming& m) -> ClientResult<bool> {
                        auto* list = std::get_if<in::ManagedAccounts>(&m);
                        if (!list) return false;
                        accounts = std::move(list->accounts);
                        return true;
                      });
  if (!done) return std::unexpected(done.error());
  use.answered();
  return accounts;
}

ClientResult<std::vector<PositionRow>> Client::positions() {
  Deadline deadline = Clock::now() + settings_.request_timeout;
  SlotUse use(*connection_, Slot::Positions);
  auto inbox = use.open(deadline, "positions");
  if (!inbox) return std::unexpected(inbox.error());
  if (auto sent = connection_->send(encode_req_positions()); !sent) return std::unexpected(sent.error());
  std::vector<PositionRow> rows;
  // A change TWS streams while the snapshot is still coming replaces that position's row.
  std::map<std::pair<std::string, int>, std::size_t> row_of;
  auto done = collect(*connection_, **inbox, deadline, "positions", [&](Incoming& m) -> ClientResult<bool> {
    if (auto* row = std::get_if<PositionRow>(&m)) {
      auto [at, fresh] = row_of.try_emplace({row->account, row->contract.con_id}, rows.size());
      if (fresh) {
        rows.push_back(std::move(*row));
      } else {
        rows[at->second] = std::move(*row);
      }
    }
    return std::holds_alternative<in::PositionEnd>(m);
  });
  // TWS keeps streaming position changes until told to stop.
  if (!connection_->closed()) (void)connection_->send(encode_cancel_positions());
  if (!done) return std::unexpected(done.error());
  use.answered();
  return rows;
}

ClientResult<std::vector<OpenOrderItem>> Client::all_open_orders() {
  Deadline deadline = Clock::now() + settings_.request_timeout;
  SlotUse use(*connection_, Slot::OpenOrders);
  auto inbox = use.open(deadline, "open orders");
  if (!inbox) return std::unexpected(inbox.error());
  if (auto sent = connection_->send(encode_req_all_open_orders()); !sent) return std::unexpected(sent.error());
  std::vector<OpenOrderItem> items;
  auto done = collect(*connection_, **inbox, deadline, "open orders", [&](Incoming& m) -> ClientResult<bool> {
    if (auto* order = std::get_if<OpenOrder>(&m)) items.emplace_back(std::move(*order));
    if (auto* status = std::get_if<OrderStatus>(&m)) items.emplace_back(std::move(*status));
    return std::holds_alternative<in::OpenOrderEnd>(m);
  });
  if (!done) return std::unexpected(done.error());
  use.answered();
  return items;
}

ClientResult<std::vector<AccountSummaryRow>> Client::account_summary(std::string_view group,
                                                                     std::string_view tags) {
  Deadline deadline = Clock::now() + settings_.request_timeout;
  int req_id = connection_->next_request_id.fetch_sub(1);
  RequestUse use(*connection_, req_id);
  auto inbox = use.open();
  if (!inbox) return std::unexpected(inbox.error());
  if (auto sent = connection_->send(encode_req_account_summary(req_id, group, tags)); !sent) {
    return std::unexpected(sent.error());
  }
  std::vector<AccountSummaryRow> rows;
  auto done = collect(*connection_, **inbox, deadline, "account summary", [&](Incoming& m) -> ClientResult<bool> {
    if (auto* row = std::get_if<AccountSummaryRow>(&m)) rows.push_back(std::move(*row));
    if (auto* text = std::get_if<TwsMessage>(&m)) return refusal_or(*text, false);
    return std::holds_alternative<in::AccountSummaryEnd>(m);
  });
  // The subscription would otherwise stay open and count against TWS's limit of two.
  if (!connection_->closed()) (void)connection_->send(encode_cancel_account_summary(req_id));
  if (!done) return std::unexpected(done.error());
  return rows;
}

ClientResult<OrderUpdateStream> Client::order_updates() {
  auto inbox = std::make_shared<Inbox>();
  if (auto added = connection_->add_watcher(std::nullopt, inbox); !added) return std::unexpected(added.error());
  return OrderUpdateStream(connection_, inbox, {});
}

ClientResult<PnlStream> Client::subscribe_pnl(std::string_view account, std::string_view model_code) {
  int req_id = connection_->next_request_id.fetch_sub(1);
  auto inbox = std::make_shared<Inbox>();
  if (auto added = connection_->add_request(req_id, inbox); !added) return std::unexpected(added.error());
  PnlStream stream(connection_, inbox, encode_cancel_pnl(req_id));
  if (auto sent = connection_->send(encode_req_pnl(req_id, account, model_code)); !sent) {
    return std::unexpected(sent.error());
  }
  // TWS refuses a bad subscription with an error but never confirms a good one; wait a
  // little for the refusal. The first update shows it was accepted and stays queued.
  Deadline deadline = Clock::now() + settings_.subscribe_check;
  while (true) {
    auto front = inbox->peek_until(deadline);
    if (!front) return std::unexpected(front.error());
    if (!*front) return stream;
    if (std::holds_alternative<PnlUpdate>(**front)) return stream;
    (void)inbox->try_pop();
    if (auto* text = std::get_if<TwsMessage>(&**front); text && !text->is_notice()) {
      return std::unexpected(refused(*text));
    }
  }
}

int Client::next_order_id() { return connection_->next_order_id.fetch_add(1); }

ClientResult<int> Client::request_next_valid_id() {
  Deadline deadline = Clock::now() + settings_.request_timeout;
  SlotUse use(*connection_, Slot::NextValidId);
  auto inbox = use.open(deadline, "next valid id");
  if (!inbox) return std::unexpected(inbox.error());
  if (auto sent = connection_->send(encode_req_ids()); !sent) return std::unexpected(sent.error());
  int id = 0;
  auto done = collect(*connection_, **inbox, deadline, "next valid id", [&](Incoming& m) -> ClientResult<bool> {
    auto* next = std::get_if<in::NextValidId>(&m);
    if (!next) return false;
    id = next->order_id;
    return true;
  });
  if (!done) return std::unexpected(done.error());
  use.answered();
  return id;
}

ClientResult<void> Client::place_order(int order_id, const Contract& contract, const Order& order) {
  return connection_->send(encode_place_order(order_id, contract, order, server_version_));
}

ClientResult<CancelStream> Client::cancel_order(int order_id, std::string_view manual_cancel_time) {
  auto inbox = std::make_shared<Inbox>();
  // Listening starts before the cancel goes out, so no answer can slip past.
  if (auto added = connection_->add_watcher(order_id, inbox); !added) return std::unexpected(added.error());
  CancelStream stream(connection_, inbox, {});
  if (auto sent = connection_->send(encode_cancel_order(order_id, manual_cancel_time, server_version_)); !sent) {
    return std::unexpected(sent.error());
  }
  return stream;
}

ClientResult<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
  Deadline deadline = Clock::now() + settings_.request_timeout;
  int req_id = connection_->next_request_id.fetch_sub(1);
  RequestUse use(*connection_, req_id);
  auto inbox = use.open();
  if (!inbox) return std::unexpected(inbox.error());
  if (auto sent = connection_->send(encode_req_matching_symbols(req_id, pattern)); !sent) {
    return std::unexpected(sent.error());
  }
  std::vector<ContractDescription> found;
  auto done = collect(*connection_, **inbox, deadline, "symbol search", [&](Incoming& m) -> ClientResult<bool> {
    if (auto* text = std::get_if<TwsMessage>(&m)) return refusal_or(*text, false);
    auto* samples = std::get_if<in::SymbolSamples>(&m);
    if (!samples) return false;
    found = std::move(samples->descriptions);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

ClientResult<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  constexpr int kNoSecurityDefinition = 200;
  Deadline deadline = Clock::now() + settings_.request_timeout;
  int req_id = connection_->next_request_id.fetch_sub(1);
  RequestUse use(*connection_, req_id);
  auto inbox = use.open();
  if (!inbox) return std::unexpected(inbox.error());
  if (auto sent = connection_->send(encode_req_contract_details(req_id, contract, server_version_)); !sent) {
    return std::unexpected(sent.error());
  }
  std::vector<ContractDetails> found;
  auto done = collect(*connection_, **inbox, deadline, "contract details", [&](Incoming& m) -> ClientResult<bool> {
    if (auto* text = std::get_if<TwsMessage>(&m)) {
      if (text->code == kNoSecurityDefinition) return true;
      return refusal_or(*text, false);
    }
    if (auto* data = std::get_if<in::ContractData>(&m)) found.push_back(std::move(data->details));
    return std::holds_alternative<in::ContractDataEnd>(m);
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

}  // namespace orvantix::ibkr::tws
