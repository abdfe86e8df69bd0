// One connection to TWS: the writer under its lock, the reader thread's loop, and the routing of what it reads.
#include "ibkr/tws/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Connection::Connection(int fd, std::string address, int server_version, ClientSettings settings)
    : fd_(fd), address_(std::move(address)), server_version_(server_version), settings_(settings) {}

Connection::~Connection() { ::close(fd_); }

ClientError Connection::no_connection() const {
  std::lock_guard lock(mutex_);
  return make_error(ClientError::Kind::NoConnection,
                    fmt::format("No connection to TWS/Gateway at {} ({})", address_, reason_));
}

void Connection::close(std::string reason, bool reset) {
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

ClientError Connection::lost() const {
  std::lock_guard lock(mutex_);
  return make_error(ClientError::Kind::ConnectionLost,
                    fmt::format("connection to TWS/Gateway at {} lost: {}", address_, reason_));
}

ClientResult<void> Connection::send(const Fields& fields) {
  if (auto clean = check_texts(fields); !clean) return clean;
  std::string frame = encode_frame(fields);
  std::lock_guard lock(write_mutex_);
  return write_frame(frame);
}

ClientResult<void> Connection::send_fence(Slot slot) {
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

ClientResult<void> Connection::add_request(int req_id, std::shared_ptr<Inbox> inbox) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(no_connection_locked());
  requests_[req_id] = std::move(inbox);
  return {};
}

void Connection::remove_request(int req_id) {
  std::lock_guard lock(mutex_);
  requests_.erase(req_id);
}

ClientResult<void> Connection::set_slot(Slot slot, std::shared_ptr<Inbox> inbox) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(no_connection_locked());
  slots_[static_cast<int>(slot)] = std::move(inbox);
  return {};
}

void Connection::clear_slot(Slot slot) {
  std::lock_guard lock(mutex_);
  slots_[static_cast<int>(slot)].reset();
}

ClientResult<void> Connection::add_watcher(std::optional<int> order_id, std::shared_ptr<Inbox> inbox) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(no_connection_locked());
  watchers_.push_back(Watcher{order_id, std::move(inbox)});
  return {};
}

void Connection::remove_inbox(const Inbox* inbox) {
  std::lock_guard lock(mutex_);
  std::erase_if(watchers_, [&](const Watcher& w) { return w.inbox.get() == inbox; });
  std::erase_if(requests_, [&](const auto& entry) { return entry.second.get() == inbox; });
}

bool Connection::wait_ready(Deadline deadline) {
  std::unique_lock lock(mutex_);
  ready_changed_.wait_until(lock, deadline, [&] { return ready_ || closed_; });
  return ready_;
}

Connection::NotReady Connection::not_ready() const {
  std::lock_guard lock(mutex_);
  return NotReady{closed_, reset_, reason_, pre_ready_message_};
}

void Connection::run_reader(std::string already_read) {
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

void Connection::end_fence() {
  --fenced_[static_cast<int>(fences_.front().slot)];
  fences_.pop_front();
}

ClientResult<void> Connection::write_frame(const std::string& frame) {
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

ClientError Connection::no_connection_locked() const {
  return make_error(ClientError::Kind::NoConnection,
                    fmt::format("No connection to TWS/Gateway at {} ({})", address_, reason_));
}

bool Connection::drain(FrameReader& frames) {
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

std::shared_ptr<Inbox> Connection::request(int req_id) {
  auto it = requests_.find(req_id);
  return it == requests_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Inbox>> Connection::watchers(std::optional<int> order_id) const {
  std::vector<std::shared_ptr<Inbox>> out;
  for (const auto& w : watchers_) {
    if (!w.order_id || (order_id && *w.order_id == *order_id)) out.push_back(w.inbox);
  }
  return out;
}

void Connection::deliver(const std::vector<std::shared_ptr<Inbox>>& targets, const Incoming& message) {
  for (const auto& target : targets) target->push(message);
}

void Connection::dispatch(Incoming message) {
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

}  // namespace orvantix::ibkr::tws
