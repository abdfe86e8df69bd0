// A fake TWS / IB Gateway on 127.0.0.1 that speaks the TWS API text protocol, for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvantix::fakes {

using TwsFields = std::vector<std::string>;

// One request a client sent, as the gateway decoded it.
struct TwsRequest {
  int session = 0;         // 1 for the first connection, 2 for the next, ...
  int server_version = 0;  // the session's
  int message_id = 0;
  TwsFields fields;  // every field, the message id first
  // The fields by name in wire order, for the requests the gateway knows. When the field
  // count does not fit the layout at the session's server version, `decode_error` says so.
  std::vector<std::pair<std::string, std::string>> named;
  std::string decode_error;

  // The value of a named field; "" when there is none.
  std::string field(std::string_view name) const;
};

struct FakeContract {
  int con_id = 0;
  std::string symbol;
  std::string sec_type = "STK";
  std::string exchange = "SMART";
  std::string primary_exchange = "NASDAQ";
  std::string currency = "USD";
  std::string local_symbol;
  std::string trading_class;
  std::string multiplier;
  // Contract details and symbol search.
  std::string long_name;  // may hold \uXXXX escapes, as TWS sends them
  std::string description;
  std::string min_tick = "0.01";
  std::string trading_hours;
  std::vector<std::string> derivative_sec_types;
};

struct FakePosition {
  std::string account;
  FakeContract contract;
  std::string position;  // decimal text
  std::string avg_cost;
};

struct FakeOrder {
  int order_id = 0;
  FakeContract contract;
  std::string action = "BUY";
  std::string quantity = "1";
  std::string order_type = "LMT";
  std::string lmt_price;  // "" for unset
  std::string aux_price;
  std::string tif = "DAY";
  std::string account;
  std::string status = "Submitted";  // the order state's status
  int client_id = 0;
  std::int64_t perm_id = 0;
  // The counts of the repeated groups, sent as given with no items after them, so a test can
  // send a count the message does not hold. An algo's parameter count follows only a
  // non-empty algo strategy.
  std::string combo_leg_count = "0";
  std::string combo_price_count = "0";
  std::string routing_param_count = "0";
  std::string algo_strategy;
  std::string algo_param_count = "0";
  std::string condition_count = "0";
};

struct FakeOrderStatus {
  int order_id = 0;
  std::string status;
  std::string filled = "0";
  std::string remaining = "0";
  std::string avg_fill_price = "0";
  std::int64_t perm_id = 0;
  int client_id = 0;
};

// One fill of the day, as the gateway keeps it for reqExecutions.
struct FakeExecution {
  int order_id = 0;
  int client_id = 0;  // the client that placed the order; only it is told
  std::int64_t perm_id = 0;
  FakeContract contract;
  std::string exec_id;
  std::string account;
  std::string side = "BOT";  // BOT / SLD
  std::string shares;
  std::string price;
  std::string cum_qty;  // the order's filled quantity after this fill
  std::string avg_price;
};

struct FakeSummaryRow {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency = "USD";
};

// The fields of the messages a gateway sends, laid out for a server version.
namespace tws_messages {
TwsFields managed_accounts(const std::vector<std::string>& accounts);
TwsFields next_valid_id(int order_id);
TwsFields current_time(std::int64_t seconds);
TwsFields error(int id, int code, std::string_view text, int server_version);
TwsFields account_summary(int req_id, const FakeSummaryRow& row);
TwsFields account_summary_end(int req_id);
TwsFields position(const FakePosition& position);
TwsFields position_end();
TwsFields open_order(const FakeOrder& order, int server_version);
TwsFields open_order_end();
TwsFields order_status(const FakeOrderStatus& status);
TwsFields contract_data(int req_id, const FakeContract& contract, int server_version);
TwsFields contract_data_end(int req_id);
TwsFields symbol_samples(int req_id, const std::vector<FakeContract>& contracts,
                         int server_version);
// Figures left out are sent as TWS's "no value" (the largest double).
TwsFields pnl(int req_id, std::optional<double> daily, std::optional<double> unrealized,
              std::optional<double> realized, int server_version);
TwsFields exec_details(int order_id, const FakeContract& contract, std::string_view exec_id,
                       std::string_view account, std::string_view side, std::string_view shares,
                       std::string_view price, int server_version);
TwsFields commission_report(std::string_view exec_id, std::string_view commission);
// execDetails answering reqExecutions `req_id` (-1 for a fill pushed unasked), and its end.
TwsFields execution(int req_id, const FakeExecution& fill, int server_version);
TwsFields execution_end(int req_id);
}  // namespace tws_messages

// How a connection starts.
enum class TwsStart {
  Ready,               // handshake, startApi, then managedAccounts, nextValidId and notices
  SilentHandshake,     // reads the handshake and never answers
  CloseInHandshake,    // reads the handshake and closes without answering
  ResetInHandshake,    // reads the handshake and resets the connection
  CloseAfterStartApi,  // answers the handshake, reads startApi, closes
  NoReady,             // answers the handshake, reads startApi, then stays silent
};

struct TwsGatewayOptions {
  // The gateway answers the client's highest version, but never above this one; a client
  // whose lowest version lies above it is refused by a close.
  int max_server_version = 178;
  // When set, this version is answered whatever the client offers (to test a client's checks).
  std::optional<int> forced_server_version;
  std::string connection_time = "20250415 19:38:30 EST";
  std::vector<std::string> accounts{"DU1234567"};
  int next_valid_id = 1;
  bool farm_notices = true;
  TwsStart start = TwsStart::Ready;
  // A second live connection with a client id in use gets error 326 and is closed.
  bool refuse_duplicate_client_ids = true;
};

class TwsGateway;

// "127.0.0.1:<port>" for a loopback port nobody listens on.
std::string refused_address();

// One client connection, as handlers see it.
class TwsSession {
 public:
  int number() const { return number_; }
  int server_version() const { return server_version_; }
  int client_id() const { return client_id_; }
  void send(const TwsFields& fields);
  // Sends raw bytes (for split frames and malformed input).
  void send_bytes(std::string_view bytes);
  // Stops sending: the client sees the connection closed.
  void close();
  // True while the gateway is frozen: nothing is read or sent, the socket stays open.
  bool frozen() const { return frozen_; }
  // Ends the connection with a TCP reset.
  void reset();

 private:
  friend class TwsGateway;
  int fd_ = -1;
  int number_ = 0;
  int server_version_ = 0;
  int client_id_ = -1;
  std::atomic<bool> ready_{false};
  std::atomic<int> ending_{0};  // 0 live, 1 closing, 2 resetting
  std::atomic<bool> frozen_{false};
  // Held while the start messages go out and the session becomes ready, and by a push that
  // looks at `ready_`: a client may see its nextValidId, return from its connect and have a
  // message pushed before the session is marked ready, and that push must not be lost.
  // Lock order: start_mutex_ before write_mutex_.
  std::mutex start_mutex_;
  std::mutex write_mutex_;
};

class TwsGateway {
 public:
  using Handler = std::function<void(TwsSession&, const TwsRequest&)>;

  explicit TwsGateway(TwsGatewayOptions options = {});
  ~TwsGateway();
  TwsGateway(const TwsGateway&) = delete;
  TwsGateway& operator=(const TwsGateway&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;

  // Replaces the answer to one request id (every id has a default answer, see the .cpp).
  void on(int message_id, Handler handler);

  // What the default answers report.
  void set_accounts(std::vector<std::string> accounts);
  void set_positions(std::vector<FakePosition> positions);
  void set_orders(std::vector<FakeOrder> orders, std::vector<FakeOrderStatus> statuses = {});
  void set_summary(std::vector<FakeSummaryRow> rows);
  void set_contracts(std::vector<FakeContract> contracts);

  // ---- Order endings as TWS may report them, beside the default answers ----
  // From now on every placeOrder is answered by one error naming its order id and nothing
  // else, as TWS refuses an order before it goes live (201, 100 pacing, 103 duplicate id, 110
  // price increment); the order never enters the book.
  void refuse_orders(int code, std::string text);
  // Takes a listed order out of the book and reports its rejection by error 201 alone, with
  // no status after it, as TWS rejects an order it had acknowledged.
  void reject_order(int order_id, std::string text);
  // From now on a placeOrder whose id an order of the book already holds, whichever client
  // placed it, is answered by error 103 alone, as TWS refuses an id it has shown.
  void refuse_duplicate_order_ids();
  // From now on a cancel is answered by the notice 202 alone, without a "Cancelled" status.
  void confirm_cancels_by_notice_only();
  // Fills a listed order whole and reports the fill only by execDetails and an openOrder in
  // state Filled, skipping the "Filled" status; the order leaves the book.
  void fill_without_status(int order_id, std::string price);

  // Sends to every ready connection.
  void push(const TwsFields& fields);
  // Closes (or resets) every connection.
  void close_sessions();
  void reset_sessions();

  std::vector<TwsRequest> requests() const;
  // The `nth` request of that id (1 = first), waiting up to `timeout` for it.
  std::optional<TwsRequest> wait_for(int message_id, std::chrono::milliseconds timeout,
                                     int nth = 1);
  int sessions_started() const;
  // Calls `f` with the session of that number while it is alive; false if it is gone.
  bool with_session(int number, const std::function<void(TwsSession&)>& f);

  // ---- A gateway across its clients' reconnects, and one that stops.

  // Sends only to the ready connections of `client_id`: TWS tells an order's news only to
  // the client that placed it.
  void push_to_client(int client_id, const TwsFields& fields);
  // Ends an order of the book as TWS does: no longer listed open; a fill (`filled` above 0)
  // becomes an execution of the day; the status, the open order and the fill go to the
  // placing client's connections, if any is up.
  // With `client_id`, the order of that client id alone (order ids are counted per client).
  void end_order(int order_id, std::string_view status, std::string_view filled,
                 std::string_view avg_price, std::optional<int> client_id = std::nullopt);
  // The executions of the day reqExecutions answers with (each to its own client only).
  void add_execution(FakeExecution fill);
  std::vector<FakeExecution> executions() const;
  // The trader moved TWS's socket port to `new_port`: every connection is told so by the
  // notice 1300 in TWS's words and closed.
  void drop_for_port_change(int new_port);
  // ---- A gateway shared with other programs and earlier sessions.

  // Puts an order into the book beside those there, as another API program (its own client
  // id, order ids counted apart from ours) or TWS itself places one; it is listed from then on.
  void add_order(FakeOrder order, std::optional<FakeOrderStatus> status = std::nullopt);
  // Restarts as TWS does: every connection closes, the book of open orders and the day's
  // executions stay. With `hold_client_ids`, the client ids of the closed connections stay in
  // use, so a connect with one of them is refused with 326, until release_client_ids.
  void restart(bool hold_client_ids);
  void release_client_ids();
  // The trader resets the API order-id sequence: the next valid id is `next` again, while
  // the permanent ids of new orders never repeat one given before.
  void reset_order_ids(int next = 1);

  // Every connection stops reading and writing, its socket left open (a stopped process);
  // `thaw` lets them go on.
  void freeze();
  void thaw();

  // Decodes a request's fields by name for a server version (used by the recorder).
  static TwsRequest decode_request(const TwsFields& fields, int server_version);

 private:
  void accept_loop();
  void serve(std::shared_ptr<TwsSession> session);
  void answer(TwsSession& session, const TwsRequest& request);
  void record(const TwsRequest& request);
  // Sends to every ready connection what `make` lays out for the connection's server version.
  void push_laid_out(const std::function<TwsFields(int server_version)>& make);
  void answer_executions(TwsSession& session, int req_id);

  TwsGatewayOptions options_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;  // everything below
  std::condition_variable recorded_;
  std::map<int, Handler> handlers_;
  std::vector<std::string> accounts_;
  std::vector<FakePosition> positions_;
  std::vector<FakeOrder> orders_;
  std::vector<FakeOrderStatus> statuses_;
  std::vector<FakeSummaryRow> summary_;
  std::vector<FakeContract> contracts_;
  std::vector<FakeExecution> executions_;
  bool frozen_ = false;
  bool refuse_duplicate_order_ids_ = false;
  std::vector<TwsRequest> requests_;
  std::vector<std::shared_ptr<TwsSession>> sessions_;
  std::vector<std::thread> session_threads_;
  int next_order_id_ = 1;
  std::int64_t perm_id_base_ = 1000000;  // a new order's permanent id: this plus its order id
  std::vector<int> held_client_ids_;
  int session_count_ = 0;
  bool stopping_ = false;
};

}  // namespace orvantix::fakes
