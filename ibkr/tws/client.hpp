// Our TWS API client: one socket to TWS / IB Gateway, a reader thread, and the requests we use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "ibkr/tws/types.hpp"

namespace orvantix::ibkr::tws {

// Every wait of the client is bounded by one of these; tests shrink them.
struct ClientSettings {
  // TCP connect, handshake and the first managedAccounts + nextValidId, together.
  std::chrono::milliseconds connect_timeout{10000};
  // The whole answer to one request (a snapshot up to its end marker, a search, ...), and
  // the longest a send may block.
  std::chrono::milliseconds request_timeout{30000};
  // After a profit-and-loss subscription is sent, how long to wait for TWS to refuse it
  // (it answers a bad account with an error); the first update ends the wait early.
  std::chrono::milliseconds subscribe_check{500};
  // A gateway that vanished without closing (power, network) is noticed by TCP keepalive:
  // after `keepalive_idle` of silence the kernel probes every `keepalive_interval` and ends
  // the connection after `keepalive_probes` unanswered probes (25 s with these). Data left
  // unacknowledged for as long ends it too, since keepalive does not probe while a send is
  // pending.
  std::chrono::seconds keepalive_idle{10};
  std::chrono::seconds keepalive_interval{5};
  int keepalive_probes = 3;
};

struct ClientError {
  enum class Kind {
    Connect,         // the connection could not be set up
    NoConnection,    // the client's connection is closed (lost, or disconnect was called)
    ConnectionLost,  // the connection ended while a request was waiting for its answer
    TimedOut,        // no (complete) answer within the time limit
    Refused,         // TWS answered the request with an error message
    Protocol,        // TWS sent something this client cannot read
    BadText,         // a text to send holds a control character; nothing was sent
  };
  Kind kind = Kind::Protocol;
  int code = 0;      // TWS's error code, for Refused (and for Connect when TWS named one)
  std::string text;  // the whole text a caller shows

  bool operator==(const ClientError&) const = default;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

class Connection;
class Inbox;

// What the order-update stream carries: everything TWS says about orders without being
// asked, plus the open orders and statuses of snapshots (TWS cannot tell them apart).
using OrderUpdate = std::variant<OpenOrder, OrderStatus, Execution, CommissionReport, TwsMessage>;

// The answers about one order id, to a cancel or a placement: the order's open-order records,
// its statuses and TWS's messages about it.
using OrderAnswer = std::variant<OpenOrder, OrderStatus, TwsMessage>;

// A stream of items the reader thread delivers. Reading returns an item, nothing (none
// queued yet, or the wait ran out), or, once everything queued was read, the error that
// ended the stream: a closed connection, or TWS refusing the subscription. So an empty
// queue and a lost connection never look alike.
template <class T>
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Never waits.
  ClientResult<std::optional<T>> try_next();
  // Waits at most `timeout` for an item.
  ClientResult<std::optional<T>> next_for(std::chrono::milliseconds timeout);

 private:
  friend class Client;
  Stream(std::shared_ptr<Connection> connection, std::shared_ptr<Inbox> inbox,
         std::vector<std::string> cancel_fields);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Inbox> inbox_;
  // Sent when the stream is released while the connection is up (cancelPnL and the like).
  std::vector<std::string> cancel_fields_;
};

using OrderUpdateStream = Stream<OrderUpdate>;
using PnlStream = Stream<PnlUpdate>;
using OrderAnswerStream = Stream<OrderAnswer>;

// One entry of the all-open-orders snapshot, in arrival order.
using OpenOrderItem = std::variant<OpenOrder, OrderStatus>;

// A connected client. Shared by its users; the connection closes when the last handle is
// released or `disconnect` is called. Every operation may be called from any thread; each
// request waits for its own answer, which the reader thread routes to it by request id
// (or, for the answers that carry none, to the one request of that kind in flight).
class Client {
 public:
  // Connects to "host:port", does the handshake and startApi, and waits until TWS has sent
  // the managed accounts and the next valid order id. Failure texts name the cause in
  // words callers can test: "Connection refused", "connection reset", "fill whole buffer"
  // (closed before the connection was ready, with TWS's own message when it sent one).
  static ClientResult<std::shared_ptr<Client>> connect(std::string_view address, int client_id,
                                                       ClientSettings settings = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const { return server_version_; }
  // As TWS sent it: "20250415 19:38:30 EST".
  const std::string& connection_time() const { return connection_time_; }
  int client_id() const { return client_id_; }
  // What TWS last said of its own link to IB while it is down (Connection::link_trouble).
  std::optional<std::string> link_trouble() const;
  // False once the connection has closed, for whatever reason.
  bool connected() const;

  // Closes the connection now. Every waiting request and every stream ends with an error,
  // and later calls fail with "No connection ...".
  void disconnect();
  // The same, for a connection this side gave up on; `reason` is what every waiter is told.
  void abandon(std::string reason);
  // When the last byte from TWS arrived (at connect, before any).
  std::chrono::steady_clock::time_point last_heard() const;

  // The accounts the login may trade, in TWS's order.
  ClientResult<std::vector<std::string>> managed_accounts();
  // Every position of the login, up to TWS's end marker; the subscription is cancelled after.
  ClientResult<std::vector<PositionRow>> positions();
  // The open orders of every API client and of TWS itself, up to the end marker.
  ClientResult<std::vector<OpenOrderItem>> all_open_orders();
  // The executions of the day that TWS reports to this client, up to the end marker.
  ClientResult<std::vector<Execution>> executions();
  // Every row of one account-summary snapshot, up to the end marker; cancelled after.
  ClientResult<std::vector<AccountSummaryRow>> account_summary(std::string_view group,
                                                               std::string_view tags);
  // Order news from now on, until the connection closes.
  ClientResult<OrderUpdateStream> order_updates();
  // Profit-and-loss updates of one account under a fresh request id; releasing the stream
  // cancels the subscription.
  ClientResult<PnlStream> subscribe_pnl(std::string_view account, std::string_view model_code);

  // The next id of the client's order-id sequence (atomic, so concurrent callers never get
  // the same one). The sequence starts at TWS's next valid id, stays above every order id an
  // open order or status of this connection named (any client's), and never meets the
  // request ids, which count down from the top of the range.
  int next_order_id();
  // Asks TWS for its next valid order id and moves the sequence up to it if it is ahead.
  ClientResult<int> request_next_valid_id();
  // Sends the order; TWS's answers arrive on the order-update stream.
  ClientResult<void> place_order(int order_id, const Contract& contract, const Order& order);
  // Sends the order like place_order and returns the stream of TWS's answers about its id,
  // listened to from before it goes out: its statuses, and the error that refuses it.
  ClientResult<OrderAnswerStream> place_order_answered(int order_id, const Contract& contract,
                                                       const Order& order);
  // Sends the cancel and returns the stream of TWS's answers about that order id.
  ClientResult<OrderAnswerStream> cancel_order(int order_id, std::string_view manual_cancel_time);
  // Contracts whose symbol or name matches `pattern`, in TWS's order.
  ClientResult<std::vector<ContractDescription>> matching_symbols(std::string_view pattern);
  // The details of every contract matching `contract`. TWS answers "no match" with its
  // error 200, which comes back as an empty list.
  ClientResult<std::vector<ContractDetails>> contract_details(const Contract& contract);

 private:
  Client(std::shared_ptr<Connection> connection, int client_id, ClientSettings settings);
  // Sends a request about one order id with a stream of the answers about that id.
  ClientResult<OrderAnswerStream> send_watched(int order_id,
                                               const std::vector<std::string>& fields);

  std::shared_ptr<Connection> connection_;
  std::thread reader_;
  int client_id_;
  ClientSettings settings_;
  int server_version_ = 0;
  std::string connection_time_;
};

}  // namespace orvantix::ibkr::tws
