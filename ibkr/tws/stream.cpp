// The streams the reader thread feeds: order updates, profit and loss, the answers about one
// order.
#include "ibkr/tws/client.hpp"

#include <utility>
#include <variant>

#include "ibkr/tws/connection.hpp"
#include "ibkr/tws/deadline.hpp"
#include "ibkr/tws/errors.hpp"
#include "ibkr/tws/inbox.hpp"

namespace orvantix::ibkr::tws {

namespace {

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
struct StreamItem<OrderAnswer> {
  static ClientResult<std::optional<OrderAnswer>> from(Incoming& message) {
    if (auto* open = std::get_if<OpenOrder>(&message)) return OrderAnswer(std::move(*open));
    if (auto* status = std::get_if<OrderStatus>(&message)) return OrderAnswer(std::move(*status));
    if (auto* text = std::get_if<TwsMessage>(&message)) return OrderAnswer(std::move(*text));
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
template class Stream<OrderAnswer>;

}  // namespace orvantix::ibkr::tws
