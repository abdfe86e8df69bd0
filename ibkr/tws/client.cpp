// The TWS API client: connecting (socket, handshake, reader, startApi, ready), its lifetime, and
// the requests.
//
// Its parts, in the order a connect meets them: socket.hpp (the TCP socket), handshake.hpp
// (the version exchange), connection.hpp (the writer, the reader thread and the lifecycle),
// routing.hpp (where each message goes), inbox.hpp (the queue between the reader and a
// request), request.hpp (how a request waits for its whole answer), stream.cpp (the streams).
#include "ibkr/tws/client.hpp"

#include <unistd.h>

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ibkr/tws/connection.hpp"
#include "ibkr/tws/deadline.hpp"
#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/errors.hpp"
#include "ibkr/tws/handshake.hpp"
#include "ibkr/tws/inbox.hpp"
#include "ibkr/tws/request.hpp"
#include "ibkr/tws/routing.hpp"
#include "ibkr/tws/socket.hpp"

namespace orvantix::ibkr::tws {

namespace {

// The reader thread of `connection`, fed first with the bytes the handshake read past its reply.
std::thread start_reader(std::shared_ptr<Connection> connection, std::string already_read);

// The connect failure of a connection that did not become ready, in words callers test for.
ClientError not_ready_error(const Connection::NotReady& why, std::string_view address,
                            const ClientSettings& settings);

}  // namespace

// Each step ends the connect with a Connect error when it fails; the whole fits in one
// connect_timeout.
ClientResult<std::shared_ptr<Client>> Client::connect(std::string_view address, int client_id,
                                                      ClientSettings settings) {
  Deadline deadline = Clock::now() + settings.connect_timeout;

  // The socket.
  auto fd = open_socket(address, deadline, settings.connect_timeout);
  if (!fd) return std::unexpected(fd.error());
  set_connection_options(*fd, settings);

  // The handshake: the server version every later message is read and written by.
  auto hello = handshake(*fd, address, deadline, settings.connect_timeout);
  if (!hello) {
    ::close(*fd);
    return std::unexpected(hello.error());
  }

  // The reader: from here on the connection owns the socket.
  auto connection =
      std::make_shared<Connection>(*fd, std::string(address), hello->server_version, settings);
  std::shared_ptr<Client> client(new Client(connection, client_id, settings));
  client->server_version_ = hello->server_version;
  client->connection_time_ = hello->connection_time;
  client->reader_ = start_reader(connection, std::move(hello->rest));

  // startApi, which TWS answers with the managed accounts and the next valid order id.
  (void)connection->send(encode_start_api(client_id));

  // Ready once both have arrived: TWS may drop requests sent before.
  if (connection->wait_ready(deadline)) return client;
  return std::unexpected(not_ready_error(connection->not_ready(), address, settings));
}

namespace {

std::thread start_reader(std::shared_ptr<Connection> connection, std::string already_read) {
  // The reader thread ends when the socket closes (disconnect, release of the client, or
  // TWS hanging up); the client joins it on release.
  return std::thread(
      [connection = std::move(connection), rest = std::move(already_read)]() mutable {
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
}

ClientError not_ready_error(const Connection::NotReady& why, std::string_view address,
                            const ClientSettings& settings) {
  std::string tws = why.tws_message.empty() ? std::string() : ": " + why.tws_message;
  std::string text;
  if (why.closed && why.reset) {
    text = fmt::format("connection reset by TWS/Gateway at {} before the connection was ready{}",
                       address, tws);
  } else if (why.closed) {
    // TWS closes at once after refusing a client id (error 326); this is the same wording
    // as a close during the handshake.
    text = fmt::format(
        "TWS/Gateway at {} closed the connection before it was ready (failed to "
        "fill whole buffer){}",
        address, tws);
  } else {
    text = fmt::format("TWS/Gateway at {} did not finish the connection within {} ms{}", address,
                       millis(settings.connect_timeout), tws);
  }
  ClientError error = make_error(ClientError::Kind::Connect, text);
  error.code = why.tws_code;
  return error;
}

}  // namespace

Client::Client(std::shared_ptr<Connection> connection, int client_id, ClientSettings settings)
    : connection_(std::move(connection)), client_id_(client_id), settings_(settings) {}

Client::~Client() {
  connection_->close("the client was released");
  if (reader_.joinable()) reader_.join();
}

bool Client::connected() const { return !connection_->closed(); }

void Client::disconnect() { connection_->close("disconnected"); }

void Client::abandon(std::string reason) { connection_->close(std::move(reason)); }

std::chrono::steady_clock::time_point Client::last_heard() const {
  return connection_->last_heard();
}

ClientResult<std::vector<std::string>> Client::managed_accounts() {
  std::vector<std::string> accounts;
  Request request{.name = "managed accounts", .message = encode_req_managed_accounts()};
  auto done = run_request(*connection_, Slot::ManagedAccounts, request,
                          [&](Incoming& m) -> ClientResult<bool> {
                            auto* list = std::get_if<in::ManagedAccounts>(&m);
                            if (!list) return false;
                            accounts = std::move(list->accounts);
                            return true;
                          });
  if (!done) return std::unexpected(done.error());
  return accounts;
}

ClientResult<std::vector<PositionRow>> Client::positions() {
  std::vector<PositionRow> rows;
  // A change TWS streams while the snapshot is still coming replaces that position's row.
  std::map<std::pair<std::string, int>, std::size_t> row_of;
  // TWS keeps streaming position changes until told to stop.
  Request request{
      .name = "positions", .message = encode_req_positions(), .cancel = encode_cancel_positions()};
  auto done =
      run_request(*connection_, Slot::Positions, request, [&](Incoming& m) -> ClientResult<bool> {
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
  if (!done) return std::unexpected(done.error());
  return rows;
}

ClientResult<std::vector<OpenOrderItem>> Client::all_open_orders() {
  std::vector<OpenOrderItem> items;
  Request request{.name = "open orders", .message = encode_req_all_open_orders()};
  auto done =
      run_request(*connection_, Slot::OpenOrders, request, [&](Incoming& m) -> ClientResult<bool> {
        if (auto* order = std::get_if<OpenOrder>(&m)) items.emplace_back(std::move(*order));
        if (auto* status = std::get_if<OrderStatus>(&m)) items.emplace_back(std::move(*status));
        return std::holds_alternative<in::OpenOrderEnd>(m);
      });
  if (!done) return std::unexpected(done.error());
  return items;
}

ClientResult<std::vector<Execution>> Client::executions() {
  int req_id = connection_->next_request_id.fetch_sub(1);
  std::vector<Execution> found;
  Request request{.name = "executions", .message = encode_req_executions(req_id)};
  auto done = run_request(*connection_, req_id, request, [&](Incoming& m) -> ClientResult<bool> {
    if (auto* text = std::get_if<TwsMessage>(&m)) return refusal_or(*text, false);
    if (auto* fill = std::get_if<Execution>(&m)) found.push_back(std::move(*fill));
    return std::holds_alternative<in::ExecutionEnd>(m);
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

ClientResult<std::vector<AccountSummaryRow>> Client::account_summary(std::string_view group,
                                                                     std::string_view tags) {
  int req_id = connection_->next_request_id.fetch_sub(1);
  std::vector<AccountSummaryRow> rows;
  // The subscription would otherwise stay open and count against TWS's limit of two.
  Request request{.name = "account summary",
                  .message = encode_req_account_summary(req_id, group, tags),
                  .cancel = encode_cancel_account_summary(req_id)};
  auto done = run_request(*connection_, req_id, request, [&](Incoming& m) -> ClientResult<bool> {
    if (auto* row = std::get_if<AccountSummaryRow>(&m)) rows.push_back(std::move(*row));
    if (auto* text = std::get_if<TwsMessage>(&m)) return refusal_or(*text, false);
    return std::holds_alternative<in::AccountSummaryEnd>(m);
  });
  if (!done) return std::unexpected(done.error());
  return rows;
}

std::optional<std::string> Client::link_trouble() const { return connection_->link_trouble(); }

ClientResult<OrderUpdateStream> Client::order_updates() {
  auto inbox = std::make_shared<Inbox>();
  if (auto added = connection_->add_watcher(std::nullopt, inbox); !added)
    return std::unexpected(added.error());
  return OrderUpdateStream(connection_, inbox, {});
}

ClientResult<PnlStream> Client::subscribe_pnl(std::string_view account,
                                              std::string_view model_code) {
  int req_id = connection_->next_request_id.fetch_sub(1);
  auto inbox = std::make_shared<Inbox>();
  if (auto added = connection_->add_request(req_id, inbox); !added)
    return std::unexpected(added.error());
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
  int id = 0;
  Request request{.name = "next valid id", .message = encode_req_ids()};
  auto done =
      run_request(*connection_, Slot::NextValidId, request, [&](Incoming& m) -> ClientResult<bool> {
        auto* next = std::get_if<in::NextValidId>(&m);
        if (!next) return false;
        id = next->order_id;
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return id;
}

ClientResult<void> Client::place_order(int order_id, const Contract& contract, const Order& order) {
  return connection_->send(encode_place_order(order_id, contract, order, server_version_));
}

ClientResult<OrderAnswerStream> Client::place_order_answered(int order_id, const Contract& contract,
                                                             const Order& order) {
  return send_watched(order_id, encode_place_order(order_id, contract, order, server_version_));
}

ClientResult<OrderAnswerStream> Client::cancel_order(int order_id,
                                                     std::string_view manual_cancel_time) {
  return send_watched(order_id, encode_cancel_order(order_id, manual_cancel_time, server_version_));
}

ClientResult<OrderAnswerStream> Client::send_watched(int order_id,
                                                     const std::vector<std::string>& fields) {
  auto inbox = std::make_shared<Inbox>();
  // Listening starts before the request goes out, so no answer can slip past.
  if (auto added = connection_->add_watcher(order_id, inbox); !added)
    return std::unexpected(added.error());
  OrderAnswerStream stream(connection_, inbox, {});
  if (auto sent = connection_->send(fields); !sent) return std::unexpected(sent.error());
  return stream;
}

ClientResult<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
  int req_id = connection_->next_request_id.fetch_sub(1);
  std::vector<ContractDescription> found;
  Request request{.name = "symbol search", .message = encode_req_matching_symbols(req_id, pattern)};
  auto done = run_request(*connection_, req_id, request, [&](Incoming& m) -> ClientResult<bool> {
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
  int req_id = connection_->next_request_id.fetch_sub(1);
  std::vector<ContractDetails> found;
  Request request{.name = "contract details",
                  .message = encode_req_contract_details(req_id, contract, server_version_)};
  auto done = run_request(*connection_, req_id, request, [&](Incoming& m) -> ClientResult<bool> {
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
