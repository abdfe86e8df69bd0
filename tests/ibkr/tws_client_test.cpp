// Tests of our TWS API client against the fake gateway over loopback.
#include "ibkr/tws/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "ibkr/tws/versions.hpp"
#include "tests/fakes/tws_gateway.hpp"

namespace orvantix::ibkr::tws {
namespace {

using namespace std::chrono_literals;
using fakes::TwsGateway;
using fakes::TwsGatewayOptions;
using fakes::TwsRequest;
using fakes::TwsSession;
using fakes::TwsStart;
namespace msg = fakes::tws_messages;

// Generous limits for answers that do come (a loaded CI machine is slow); the tests of the
// limits themselves shrink them.
ClientSettings fast() {
  // Connect and request limits are 5 s each. subscribe_check is how long a subscribe waits for a
  // refusal; the first update ends that wait early.
  return ClientSettings{
      .connect_timeout = 5000ms, .request_timeout = 5000ms, .subscribe_check = 100ms};
}

// On failure it records the error text as a test failure and returns nullptr, so callers need only
// ASSERT_TRUE(client).
std::shared_ptr<Client> connect(TwsGateway& gateway, int client_id = 1,
                                ClientSettings settings = fast()) {
  auto client = Client::connect(gateway.address(), client_id, settings);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
  return client ? *client : nullptr;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 2000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// This contract is shared by most tests. contract_details checks its con_id 76 and long name.
fakes::FakeContract abc() {
  return {.con_id = 76,
          .symbol = "ABC",
          .local_symbol = "ABC",
          .trading_class = "NMS",
          .long_name = "ABC Corp"};
}

TEST(TwsClientConnect, NegotiatesTheGatewaysVersionAndStartsTheApi) {
  // The gateway's highest version is taken from the ends and the middle of the supported 157..178,
  // and the client must settle on exactly that one.
  for (int version : {178, 170, 163, 157}) {
    SCOPED_TRACE(version);
    TwsGateway gateway(
        TwsGatewayOptions{.max_server_version = version, .accounts = {"DU1"}, .next_valid_id = 40});
    auto client = connect(gateway, 17);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server_version(), version);
    EXPECT_EQ(client->connection_time(), "20250415 19:38:30 EST");
    EXPECT_EQ(client->client_id(), 17);
    EXPECT_TRUE(client->connected());
    // The start-API request (71) must decode cleanly at every version and carry the client id 17.
    auto start = gateway.wait_for(71, 1s);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->decode_error, "");
    EXPECT_EQ(start->field("clientId"), "17");
    // The order-id sequence starts at the gateway's next valid id.
    EXPECT_EQ(client->next_order_id(), 40);
    EXPECT_EQ(client->next_order_id(), 41);
  }
}

TEST(TwsClientConnect, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    TwsGatewayOptions options;
    const char* contains;
    bool silent = false;  // ends by the time limit
  };
  // Closes surface as "fill whole buffer", meaning a short read of the reply. A gateway that
  // answers with version 150 fails the same way, while a version it forces outside 157..178 is
  // named as out of range.
  const Case cases[] = {
      {"closed in the handshake", {.start = TwsStart::CloseInHandshake}, "fill whole buffer"},
      {"reset in the handshake", {.start = TwsStart::ResetInHandshake}, "connection reset"},
      {"closed after startApi", {.start = TwsStart::CloseAfterStartApi}, "fill whole buffer"},
      {"gateway too old for our range", {.max_server_version = 150}, "fill whole buffer"},
      {"server version below our range",
       {.forced_server_version = 150},
       "outside the supported 157..178"},
      {"server version above our range",
       {.forced_server_version = 179},
       "outside the supported 157..178"},
      {"no handshake reply", {.start = TwsStart::SilentHandshake}, "no handshake reply", true},
      {"never ready", {.start = TwsStart::NoReady}, "did not finish the connection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings settings = fast();
    // Silent cases end only by the time limit, so the limit shrinks to 300 ms to keep the test
    // from waiting the full 5 s.
    if (c.silent) settings.connect_timeout = 300ms;
    TwsGateway gateway(c.options);
    auto client = Client::connect(gateway.address(), 1, settings);
    ASSERT_FALSE(client.has_value());
    // Every cause is reported with the single kind Connect. Only the text tells the causes apart.
    EXPECT_EQ(client.error().kind, ClientError::Kind::Connect);
    EXPECT_NE(client.error().text.find(c.contains), std::string::npos) << client.error().text;
  }
}

// This process's socket whose peer is `port` on loopback (the client's end), or -1.
int client_socket_to(std::uint16_t port) {
  // Tries descriptors 0 to 1023 with getpeername, and any that are not connected sockets fail the
  // call. Only the client's end has the gateway's listening port as its peer, because the
  // gateway's accepted socket has the client's own port as its peer.
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

int socket_option(int fd, int level, int name) {
  // When getsockopt fails, the result is -1 along with a recorded failure, so a missing option
  // cannot pass as a match.
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// A half-open connection (the gateway's machine gone without a word) must end like a
// closed one; the kernel's probes do it, so the socket must ask for them.
TEST(TwsClientConnect, TheSocketProbesASilentGateway) {
  struct Case {
    const char* name;
    ClientSettings settings;
    int idle, interval, probes, user_timeout_ms;
  };
  ClientSettings shorter = fast();
  shorter.keepalive_idle = 2s;
  shorter.keepalive_interval = 1s;
  shorter.keepalive_probes = 4;
  // The user timeout is idle plus interval times probes, in ms. The defaults give 10 + 5 × 3 = 25
  // s, which is 25000. The shortened settings give 2 + 1 × 4 = 6 s, which is 6000.
  const Case cases[] = {
      {"defaults", ClientSettings{}, 10, 5, 3, 25000},
      {"shortened", shorter, 2, 1, 4, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwsGateway gateway;
    auto client = connect(gateway, 1, c.settings);
    ASSERT_TRUE(client);
    int fd = client_socket_to(gateway.port());
    ASSERT_GE(fd, 0) << "no socket to the gateway";
    EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), c.probes);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
  }
}

TEST(TwsClientConnect, RefusedAndMalformedAddresses) {
  auto refused = Client::connect(fakes::refused_address(), 1, fast());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("Connection refused"), std::string::npos)
      << refused.error().text;

  // Each address lacks a host or a port, has an empty or zero port, or has a port above 65535
  // (70000). Each one must be named as invalid.
  for (const char* address :
       {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", ":4002"}) {
    SCOPED_TRACE(address);
    auto bad = Client::connect(address, 1, fast());
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().text.find("invalid gateway address"), std::string::npos)
        << bad.error().text;
  }
}

TEST(TwsClientConnect, DuplicateClientIdCarriesTwsMessage) {
  TwsGateway gateway;
  auto first = connect(gateway, 5);
  ASSERT_TRUE(first);
  // A second connection with id 5, made while the first still holds it, must fail. Its text
  // carries both the short read and TWS's own message.
  auto second = Client::connect(gateway.address(), 5, fast());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().text.find("fill whole buffer"), std::string::npos)
      << second.error().text;
  EXPECT_NE(second.error().text.find("client id is already in use"), std::string::npos)
      << second.error().text;
  // Another id is fine.
  EXPECT_TRUE(connect(gateway, 6));
}

TEST(TwsClientRequests, EachRequestGetsItsAnswer) {
  TwsGateway gateway(TwsGatewayOptions{.accounts = {"DU1", "DU2"}, .next_valid_id = 3});
  gateway.set_positions({{"DU1", abc(), "100", "50.25"}, {"DU2", abc(), "-5", "12"}});
  // One open order plus one status for order 3, so all_open_orders yields two items, an OpenOrder
  // and then an OrderStatus, in the order they were sent.
  gateway.set_orders({{.order_id = 3, .contract = abc(), .status = "PreSubmitted"}},
                     {{3, "Submitted", "1", "2", "10.5", 0, 1}});
  gateway.set_summary({{"DU1", "NetLiquidation", "1234.5"}, {"DU2", "BuyingPower", "99"}});
  fakes::FakeContract with_details = abc();
  with_details.derivative_sec_types = {"OPT"};
  gateway.set_contracts({with_details});
  auto client = connect(gateway);
  ASSERT_TRUE(client);

  auto accounts = client->managed_accounts();
  ASSERT_TRUE(accounts) << accounts.error().text;
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1", "DU2"}));

  auto positions = client->positions();
  ASSERT_TRUE(positions) << positions.error().text;
  ASSERT_EQ(positions->size(), 2u);
  EXPECT_EQ((*positions)[0].account, "DU1");
  EXPECT_EQ((*positions)[0].position, "100");
  EXPECT_EQ((*positions)[1].position, "-5");
  // The position subscription is cancelled once the snapshot is complete.
  EXPECT_TRUE(gateway.wait_for(64, 1s));

  auto orders = client->all_open_orders();
  ASSERT_TRUE(orders) << orders.error().text;
  ASSERT_EQ(orders->size(), 2u);
  EXPECT_EQ(std::get<OpenOrder>((*orders)[0]).state.status, "PreSubmitted");
  EXPECT_EQ(std::get<OrderStatus>((*orders)[1]).status, "Submitted");

  // The account summary is requested (62) with the given group and tags. The test then expects a
  // cancel (63) on the same reqId once the rows are in.
  auto summary = client->account_summary("All", "NetLiquidation,BuyingPower");
  ASSERT_TRUE(summary) << summary.error().text;
  ASSERT_EQ(summary->size(), 2u);
  EXPECT_EQ((*summary)[0].value, "1234.5");
  auto request = gateway.wait_for(62, 1s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->field("group"), "All");
  EXPECT_EQ(request->field("tags"), "NetLiquidation,BuyingPower");
  auto cancel = gateway.wait_for(63, 1s);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->field("reqId"), request->field("reqId"));

  auto details = client->contract_details(
      Contract{.symbol = "ABC", .sec_type = "STK", .exchange = "SMART", .currency = "USD"});
  ASSERT_TRUE(details) << details.error().text;
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ((*details)[0].contract.con_id, 76);
  EXPECT_EQ((*details)[0].long_name, "ABC Corp");
  // TWS answers "nothing matches" with error 200.
  auto none = client->contract_details(
      Contract{.symbol = "ZZZ", .sec_type = "STK", .exchange = "SMART", .currency = "USD"});
  // A lookup that matches nothing is still a success, returning an empty list rather than a
  // refusal.
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());

  auto found = client->matching_symbols("ab");
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].contract.symbol, "ABC");
  EXPECT_EQ((*found)[0].derivative_sec_types, std::vector<std::string>{"OPT"});
  auto nothing = client->matching_symbols("zz");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // This asks the gateway again, and the answer is its next valid id 3.
  auto next_id = client->request_next_valid_id();
  ASSERT_TRUE(next_id) << next_id.error().text;
  EXPECT_EQ(*next_id, 3);
}

TEST(TwsClientRequests, RequestIdsNeverMeetOrderIds) {
  TwsGateway gateway(TwsGatewayOptions{.next_valid_id = 1});
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  // An error about order 1 arrives while a request is in flight; it must not end that request.
  gateway.on(62, [](TwsSession& session, const TwsRequest& request) {
    session.send(msg::error(1, 201, "Order rejected - reason:test", session.server_version()));
    session.send(msg::account_summary(std::stoi(request.field("reqId")),
                                      {"DU1234567", "NetLiquidation", "5"}));
    session.send(msg::account_summary_end(std::stoi(request.field("reqId"))));
  });
  auto summary = client->account_summary("All", "NetLiquidation");
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_EQ(summary->size(), 1u);
  int req_id = std::stoi(gateway.wait_for(62, 1s)->field("reqId"));
  // This checks that the id sits above every small order id and is not INT_MAX.
  EXPECT_GT(req_id, 1 << 30);
  EXPECT_NE(req_id, 2147483647);  // TWS's "unset"
}

TEST(TwsClientRouting, SeveralRequestsInFlightEachGetTheirOwnRows) {
  TwsGateway gateway;
  std::mutex mutex;
  std::vector<int> waiting;
  std::map<int, std::string> tags;
  // Holds the account-summary requests until three are in, then answers them interleaved and
  // in reverse order; every row's value names the tags of the request it answers.
  gateway.on(62, [&](TwsSession& session, const TwsRequest& request) {
    std::lock_guard lock(mutex);
    waiting.push_back(std::stoi(request.field("reqId")));
    tags[waiting.back()] = request.field("tags");
    // The first two requests get no answer here. The third answers all three, each twice, in
    // reverse order, then ends each one.
    if (waiting.size() < 3) return;
    for (int round = 0; round < 2; ++round) {
      for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        session.send(msg::account_summary(*it, {"DU1234567", "Tag", tags[*it]}));
      }
    }
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it)
      session.send(msg::account_summary_end(*it));
  });
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  std::vector<std::future<ClientResult<std::vector<AccountSummaryRow>>>> calls;
  // The three calls run on their own threads, because the handler answers only once all three are
  // in flight; calls made one after another would never be answered.
  for (const char* tags : {"A", "B", "C"}) {
    calls.push_back(
        std::async(std::launch::async, [&, tags] { return client->account_summary("All", tags); }));
  }
  const char* expected[] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    auto rows = calls[i].get();
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 2u);
    // Each future gets exactly the two rows whose value is its own tag, even though the rows
    // arrived interleaved.
    for (const auto& row : *rows) EXPECT_EQ(row.value, expected[i]);
  }
}

TEST(TwsClientRouting, RequestsWithoutIdsWaitTheirTurn) {
  TwsGateway gateway;
  gateway.set_positions({{"DU1234567", abc(), "1", "2"}});
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  std::vector<std::future<ClientResult<std::vector<PositionRow>>>> calls;
  // Position requests carry no id, so four calls at once must take turns. Each must get exactly
  // the single row of its own answer.
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return client->positions(); }));
  for (auto& call : calls) {
    auto rows = call.get();
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(rows->size(), 1u);  // never a row of another request's answer
  }
}

// What a gateway holds back to send later: it goes out before its answer to the client's next
// message of the listed ids, so it reaches the client after the client's later requests have
// gone out, yet before anything TWS answers to them.
struct Deferred {
  // The mutex guards the held messages between the test's thread and the gateway's handlers.
  std::mutex mutex;
  std::vector<fakes::TwsFields> messages;

  void hold(std::vector<fakes::TwsFields> more) {
    std::lock_guard lock(mutex);
    messages.insert(messages.end(), more.begin(), more.end());
  }
  void flush(TwsSession& session) {
    std::lock_guard lock(mutex);
    // flush sends everything held, in order, then empties the list, so each message goes out only
    // once.
    for (const auto& m : messages) session.send(m);
    messages.clear();
  }
};

// The answer to 49 (reqCurrentTime), after what was held back.
void answer_time_after(TwsGateway& gateway, Deferred& deferred) {
  // Flushing first puts the held messages ahead of the time answer on the wire.
  gateway.on(49, [&](TwsSession& session, const TwsRequest&) {
    deferred.flush(session);
    session.send(msg::current_time(1744745910));
  });
}

// Snapshots without request ids: whatever a timed-out request still gets (rows, its end
// marker) must never reach the next request of that kind.
TEST(TwsClientRouting, TheLateAnswerOfATimedOutSnapshotNeverReachesTheNext) {
  using Summary = std::vector<std::string>;
  struct Case {
    const char* name;
    int message_id;
    std::function<ClientResult<Summary>(Client&)> request;
    std::vector<fakes::TwsFields> late, fresh;
    Summary expected;
  };
  // These lambdas reduce each kind of answer to strings, so one table can compare all four kinds
  // of snapshot.
  auto position_rows = [](Client& c) -> ClientResult<Summary> {
    auto rows = c.positions();
    if (!rows) return std::unexpected(rows.error());
    Summary out;
    for (const auto& row : *rows) out.push_back(row.contract.symbol + " " + row.position);
    return out;
  };
  auto open_orders = [](Client& c) -> ClientResult<Summary> {
    auto items = c.all_open_orders();
    if (!items) return std::unexpected(items.error());
    Summary out;
    for (const auto& item : *items)
      out.push_back(std::to_string(std::get<OpenOrder>(item).order.order_id));
    return out;
  };
  auto accounts = [](Client& c) -> ClientResult<Summary> { return c.managed_accounts(); };
  auto next_id = [](Client& c) -> ClientResult<Summary> {
    auto id = c.request_next_valid_id();
    if (!id) return std::unexpected(id.error());
    return Summary{std::to_string(*id)};
  };
  fakes::FakeContract old_contract{.con_id = 77, .symbol = "OLD"};
  // The open orders in the table are encoded at version 178, the version the gateway below offers.
  const int v = 178;
  const Case cases[] = {
      {"positions",
       61,
       position_rows,
       {msg::position({"DU1234567", old_contract, "5", "1"}), msg::position_end()},
       {msg::position({"DU1234567", abc(), "1", "2"}), msg::position_end()},
       {"ABC 1"}},
      {"open orders",
       16,
       open_orders,
       {msg::open_order({.order_id = 1, .contract = old_contract}, v), msg::open_order_end()},
       {msg::open_order({.order_id = 2, .contract = abc()}, v), msg::open_order_end()},
       {"2"}},
      {"managed accounts",
       17,
       accounts,
       {msg::managed_accounts({"DU0LD"})},
       {msg::managed_accounts({"DU1", "DU2"})},
       {"DU1", "DU2"}},
      {"next valid id", 8, next_id, {msg::next_valid_id(5)}, {msg::next_valid_id(9)}, {"9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the gateway, whose session threads use them until it is gone.
    Deferred deferred;
    std::atomic<int> asked{0};
    // farm_notices is false so that connect-time notices cannot mix with the late and fresh
    // messages.
    TwsGateway gateway(TwsGatewayOptions{.max_server_version = v, .farm_notices = false});
    gateway.on(c.message_id, [&](TwsSession& session, const TwsRequest&) {
      // The first request's answer is only held, so that request runs out its 300 ms. The second
      // request flushes the late answer just ahead of the fresh one, so the client must discard
      // it.
      if (++asked == 1) {
        deferred.hold(c.late);  // the first request gets its answer too late
        return;
      }
      deferred.flush(session);
      for (const auto& m : c.fresh) session.send(m);
    });
    answer_time_after(gateway, deferred);
    ClientSettings settings = fast();
    settings.request_timeout = 300ms;
    auto client = connect(gateway, 1, settings);
    ASSERT_TRUE(client);
    // A timeout (TimedOut) is required here, so that the second call really follows a request that
    // ended without an answer.
    auto first = c.request(*client);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ClientError::Kind::TimedOut);
    auto second = c.request(*client);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(*second, c.expected);
  }
}

// TWS streams position changes until it has taken the cancel; one it sent just before must
// not become a row of the next snapshot.
TEST(TwsClientRouting, APositionChangeSentBeforeTheCancelNeverReachesTheNextSnapshot) {
  // Before the gateway, whose session threads use them until it is gone.
  Deferred deferred;
  fakes::FakeContract changed{.con_id = 78, .symbol = "XYZ"};
  TwsGateway gateway(TwsGatewayOptions{.farm_notices = false});
  // Each positions request first releases whatever change was held, and only then sends its one
  // ABC row and end.
  gateway.on(61, [&](TwsSession& session, const TwsRequest&) {
    deferred.flush(session);
    session.send(msg::position({"DU1234567", abc(), "1", "2"}));
    session.send(msg::position_end());
  });
  // Taking the cancel (64) holds back an XYZ change. That change reaches the client ahead of the
  // next request's answer.
  gateway.on(64, [&](TwsSession&, const TwsRequest&) {
    deferred.hold({msg::position({"DU1234567", changed, "3", "4"})});
  });
  answer_time_after(gateway, deferred);
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  // Three rounds, so that every round after the first meets a change held from the round before
  // it. Each round must still see ABC alone.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto rows = client->positions();
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].contract.symbol, "ABC");
  }
}

// A gateway that never answers the fence holds back positions only until it lapses.
TEST(TwsClientRouting, AnUnansweredFenceLapses) {
  TwsGateway gateway;
  gateway.set_positions({{"DU1234567", abc(), "1", "2"}});
  // Requests with id 49 get no answer, so the fence the client waits on can only lapse.
  gateway.on(49, [](TwsSession&, const TwsRequest&) {});
  ClientSettings settings = fast();
  settings.request_timeout = 200ms;
  auto client = connect(gateway, 1, settings);
  ASSERT_TRUE(client);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto rows = client->positions();
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(rows->size(), 1u);
    // The sleep of 250 ms goes past the 200 ms limit. The second round then finds the fence lapsed
    // and must still return its row.
    std::this_thread::sleep_for(250ms);  // past the fence's lapse
  }
}

// A change streamed while the snapshot is coming replaces that position's row, in place.
TEST(TwsClientRouting, ASnapshotHoldsOneRowPerAccountAndContract) {
  TwsGateway gateway;
  gateway.on(61, [](TwsSession& session, const TwsRequest&) {
    fakes::FakeContract xyz{.con_id = 78, .symbol = "XYZ"};
    session.send(msg::position({"DU1", abc(), "1", "2"}));
    session.send(msg::position({"DU1", xyz, "10", "2"}));
    session.send(msg::position({"DU2", abc(), "7", "2"}));
    // The fourth row repeats DU1 and ABC, so it replaces the first row in place rather than adding
    // a new one.
    session.send(msg::position({"DU1", abc(), "5", "3"}));  // DU1's ABC changed
    session.send(msg::position_end());
  });
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  auto rows = client->positions();
  ASSERT_TRUE(rows) << rows.error().text;
  std::vector<std::string> seen;
  for (const auto& row : *rows)
    seen.push_back(row.account + " " + row.contract.symbol + " " + row.position);
  // Rows keep the order in which each account and contract first appeared, which is why DU1 ABC
  // stays first, now holding 5.
  EXPECT_EQ(seen, (std::vector<std::string>{"DU1 ABC 5", "DU1 XYZ 10", "DU2 ABC 7"}));
}

TEST(TwsClientErrors, NoticesPassAndErrorsRefuseTheRequest) {
  TwsGateway gateway;
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  // The tags "bad" get error 321 on the request's id. Any other tags get notice 2104 on that id,
  // then one row and the end.
  gateway.on(62, [](TwsSession& session, const TwsRequest& request) {
    int id = std::stoi(request.field("reqId"));
    if (request.field("tags") == "bad") {
      session.send(msg::error(id, 321, "Error validating request.-'bW' : cause - Invalid tag",
                              session.server_version()));
      return;
    }
    session.send(
        msg::error(id, 2104, "Market data farm connection is OK:usfarm", session.server_version()));
    session.send(msg::account_summary(id, {"DU1234567", "NetLiquidation", "1"}));
    session.send(msg::account_summary_end(id));
  });
  auto good = client->account_summary("All", "NetLiquidation");
  ASSERT_TRUE(good) << good.error().text;
  // The 2104 notice on the same id did not fail the request.
  EXPECT_EQ(good->size(), 1u);

  auto bad = client->account_summary("All", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ClientError::Kind::Refused);
  EXPECT_EQ(bad.error().code, 321);
  // The error text is "TWS error", then the code, a colon and TWS's message. The kind is Refused
  // and the code is kept as a number.
  EXPECT_EQ(bad.error().text,
            "TWS error 321: Error validating request.-'bW' : cause - Invalid tag");
  // The connection stays usable.
  EXPECT_TRUE(client->managed_accounts());
}

TEST(TwsClientErrors, SilenceEndsInTheTimeLimit) {
  TwsGateway gateway;
  // Positions are never answered. Open orders get one order but no end marker, so neither call can
  // finish early.
  gateway.on(61, [](TwsSession&, const TwsRequest&) {});
  gateway.on(16, [](TwsSession& session, const TwsRequest&) {
    session.send(msg::open_order({.order_id = 1, .contract = abc()}, session.server_version()));
  });  // no end marker
  ClientSettings settings = fast();
  settings.request_timeout = 150ms;
  auto client = connect(gateway, 1, settings);
  ASSERT_TRUE(client);
  // Each call waits its own 150 ms in turn. Both must be TimedOut and must name the limit in their
  // text.
  for (auto result : {client->positions().error(), client->all_open_orders().error()}) {
    EXPECT_EQ(result.kind, ClientError::Kind::TimedOut);
    EXPECT_NE(result.text.find("within 150 ms"), std::string::npos) << result.text;
  }
}

TEST(TwsClientErrors, LosingTheConnectionMidRequestEndsItAndLaterCalls) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    TwsGateway gateway;
    // After one position row the session closes or resets, so the answer stays cut short.
    gateway.on(61, [reset](TwsSession& session, const TwsRequest&) {
      session.send(msg::position({"DU1234567", abc(), "1", "2"}));
      reset ? session.reset() : session.close();
    });
    ClientSettings settings = fast();
    // The 10 s limit means the call can only end within 2 s if the loss of the connection ends it.
    settings.request_timeout = 10s;  // the loss, not the time limit, must end the wait
    auto client = connect(gateway, 1, settings);
    ASSERT_TRUE(client);
    auto started = std::chrono::steady_clock::now();
    auto rows = client->positions();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, ClientError::Kind::ConnectionLost);
    EXPECT_NE(rows.error().text.find(reset ? "connection reset" : "closed by TWS/Gateway"),
              std::string::npos)
        << rows.error().text;
    EXPECT_FALSE(client->connected());
    auto later = client->managed_accounts();
    ASSERT_FALSE(later);
    // Once the connection is lost, later calls fail at once with the separate kind NoConnection
    // rather than ConnectionLost.
    EXPECT_EQ(later.error().kind, ClientError::Kind::NoConnection);
    EXPECT_NE(later.error().text.find("No connection"), std::string::npos) << later.error().text;
  }
}

TEST(TwsClientErrors, DisconnectWakesEveryWaiterAndStream) {
  TwsGateway gateway;
  gateway.on(61, [](TwsSession&, const TwsRequest&) {});
  ClientSettings settings = fast();
  settings.request_timeout = 10s;
  auto client = connect(gateway, 1, settings);
  ASSERT_TRUE(client);
  auto pnl = client->subscribe_pnl("DU1234567", "");
  ASSERT_TRUE(pnl) << pnl.error().text;
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  auto positions = std::async(std::launch::async, [&] { return client->positions(); });
  // A second waiter is blocked on the P&L stream for up to 10 s, alongside the unanswered
  // positions call.
  auto blocked = std::async(std::launch::async, [&] { return pnl->next_for(10s); });
  // This waits until the positions request has reached the gateway, so the disconnect meets a call
  // that is really waiting.
  ASSERT_TRUE(gateway.wait_for(61, 1s));
  auto started = std::chrono::steady_clock::now();
  client->disconnect();
  EXPECT_EQ(positions.get().error().kind, ClientError::Kind::ConnectionLost);
  EXPECT_EQ(blocked.get().error().kind, ClientError::Kind::ConnectionLost);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // After the disconnect, the order stream reports an error instead of an empty queue.
  EXPECT_FALSE(updates->try_next().has_value());
  EXPECT_NE(client->positions().error().text.find("No connection"), std::string::npos);
}

// The gateway's connect-time notices would also reach the streams below; they are left out.
TEST(TwsClientStreams, OrderUpdatesTellAnEmptyQueueFromALostConnection) {
  TwsGateway gateway(TwsGatewayOptions{.farm_notices = false});
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  auto none = updates->try_next();
  ASSERT_TRUE(none.has_value());
  // try_next returns a value holding an empty optional, which means the queue is empty; an error
  // in its place means the connection was lost.
  EXPECT_FALSE(none->has_value());

  int v = client->server_version();
  gateway.push(msg::open_order({.order_id = 8, .contract = abc()}, v));
  gateway.push(msg::order_status({8, "Filled", "1", "0", "9.5"}));
  gateway.push(msg::exec_details(8, abc(), "e1", "DU1234567", "BOT", "1", "9.5", v));
  gateway.push(msg::commission_report("e1", "1.0"));
  gateway.push(msg::error(8, 399, "Order message: warning", v));
  // The id 999 is unknown, so this message must add nothing to the stream.
  gateway.push({"999", "1", "an id nobody reads"});
  std::vector<std::size_t> kinds;
  ASSERT_TRUE(eventually([&] {
    // This drains the queue until it is empty (the break) or reports an error (the while ends).
    while (auto next = updates->try_next()) {
      if (!*next) break;
      kinds.push_back((*next)->index());
    }
    return kinds.size() == 5;
  }));
  // The five known messages arrive in the order pushed, each as its own variant alternative, from
  // 0 to 4.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 3, 4}));

  // Closing the gateway's side must turn the stream's next read into ConnectionLost.
  gateway.close_sessions();
  ASSERT_TRUE(eventually([&] { return !client->connected(); }));
  auto lost = updates->try_next();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, ClientError::Kind::ConnectionLost);
}

TEST(TwsClientStreams, PlacedOrdersAreDecodedAndAnsweredOnTheStream) {
  TwsGateway gateway(TwsGatewayOptions{.next_valid_id = 20, .farm_notices = false});
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  // The first order id is the gateway's next valid id 20, which the encoded orderId field then
  // carries.
  int id = client->next_order_id();
  Order order{.action = "SELL",
              .total_quantity = "2.5",
              .order_type = "LMT",
              .lmt_price = 10.5,
              .tif = "GTC",
              .account = "DU9"};
  ASSERT_TRUE(client->place_order(
      id, Contract{.symbol = "ABC", .sec_type = "STK", .exchange = "SMART", .currency = "USD"},
      order));
  // The place-order request (3) must decode cleanly at this version, and each field must carry the
  // value the Order gave it.
  auto placed = gateway.wait_for(3, 1s);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->decode_error, "");
  EXPECT_EQ(placed->field("orderId"), "20");
  EXPECT_EQ(placed->field("symbol"), "ABC");
  EXPECT_EQ(placed->field("action"), "SELL");
  EXPECT_EQ(placed->field("totalQuantity"), "2.5");
  EXPECT_EQ(placed->field("lmtPrice"), "10.5");
  EXPECT_EQ(placed->field("tif"), "GTC");
  EXPECT_EQ(placed->field("account"), "DU9");

  // The gateway answers the order with an OpenOrder first, then an OrderStatus of Submitted.
  auto first = updates->next_for(1s);
  ASSERT_TRUE(first && *first);
  const auto& open = std::get<OpenOrder>(**first);
  EXPECT_EQ(open.order.order_id, 20);
  EXPECT_EQ(open.order.total_quantity, "2.5");
  auto second = updates->next_for(1s);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(std::get<OrderStatus>(**second).status, "Submitted");
}

TEST(TwsClientStreams, CancelAnswersAreThoseAboutThatOrder) {
  TwsGateway gateway;
  gateway.on(4, [](TwsSession& session, const TwsRequest& request) {
    int id = std::stoi(request.field("orderId"));
    // The status for id + 1 (13) is about another order, so it must not appear on order 12's
    // stream.
    session.send(msg::order_status({id + 1, "Cancelled"}));  // another order's news
    session.send(msg::order_status({id, "PendingCancel"}));
    session.send(msg::order_status({id, "Cancelled"}));
    session.send(msg::error(id, 202, "Order Canceled - reason:", session.server_version()));
  });
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  auto answers = client->cancel_order(12, "");
  ASSERT_TRUE(answers) << answers.error().text;
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto next = answers->next_for(1s);
    ASSERT_TRUE(next && *next);
    if (auto* status = std::get_if<OrderStatus>(&**next)) {
      EXPECT_EQ(status->order_id, 12);
      seen.push_back(status->status);
    } else {
      const auto& text = std::get<TwsMessage>(**next);
      // Error 202 arrives on the stream as a TwsMessage that counts as a notice, not as a failure.
      EXPECT_TRUE(text.is_notice());
      seen.push_back(std::to_string(text.code));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"PendingCancel", "Cancelled", "202"}));
  auto request = gateway.wait_for(4, 1s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->decode_error, "");
  // The empty cancel time passed to cancel_order goes out as an empty field.
  EXPECT_EQ(request->field("manualOrderCancelTime"), "");
}

TEST(TwsClientStreams, ProfitAndLossSubscription) {
  TwsGateway gateway;
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  auto pnl = client->subscribe_pnl("DU1234567", "");
  ASSERT_TRUE(pnl) << pnl.error().text;
  auto request = gateway.wait_for(92, 1s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->field("account"), "DU1234567");
  EXPECT_EQ(request->field("modelCode"), "");
  int req_id = std::stoi(request->field("reqId"));

  // A short wait with no update yields a value holding an empty optional, not an error.
  auto nothing = pnl->next_for(20ms);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  gateway.push(msg::pnl(req_id, 12.5, -3.0, std::nullopt, client->server_version()));
  auto update = pnl->next_for(1s);
  ASSERT_TRUE(update && *update);
  // The PnlUpdate holds the reqId, then daily, unrealized and realized; the missing realized
  // figure stays nullopt.
  EXPECT_EQ(**update, (PnlUpdate{req_id, 12.5, -3.0, std::nullopt}));

  // Releasing the stream cancels the subscription at TWS.
  *pnl = std::move(*client->subscribe_pnl("DU1234567", ""));
  auto cancel = gateway.wait_for(93, 1s);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->field("reqId"), std::to_string(req_id));
}

TEST(TwsClientStreams, RefusedProfitAndLossSubscriptionFails) {
  TwsGateway gateway;
  // The refusal arrives during the subscribe check, so subscribe_pnl itself must fail with TWS's
  // text.
  gateway.on(92, [](TwsSession& session, const TwsRequest& request) {
    session.send(msg::error(std::stoi(request.field("reqId")), 321, "Invalid account code",
                            session.server_version()));
  });
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  auto pnl = client->subscribe_pnl("XX", "");
  ASSERT_FALSE(pnl);
  EXPECT_EQ(pnl.error().text, "TWS error 321: Invalid account code");
}

TEST(TwsClientStreams, AnUpdateDuringTheRefusalCheckIsKept) {
  TwsGateway gateway;
  gateway.on(92, [](TwsSession& session, const TwsRequest& request) {
    session.send(
        msg::pnl(std::stoi(request.field("reqId")), 1.0, 2.0, 3.0, session.server_version()));
  });
  ClientSettings settings = fast();
  // The check could last 10 s, but the update arrives at once. Ending the check keeps the call
  // under 5 s.
  settings.subscribe_check = 10s;  // the first update ends the check early
  auto client = connect(gateway, 1, settings);
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  auto pnl = client->subscribe_pnl("DU1234567", "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(pnl);
  // The update that ended the check was kept, so try_next finds it without waiting.
  auto update = pnl->try_next();
  ASSERT_TRUE(update && *update);
  EXPECT_EQ((*update)->daily_pnl, 1.0);
}

TEST(TwsClientFraming, SplitFramesAndUnknownMessagesAreRead) {
  TwsGateway gateway;
  // The managed-accounts answer (17) arrives in two writes 20 ms apart: an unknown message, then
  // the accounts frame cut after its fifth byte. The client must skip the unknown one and rejoin
  // the other.
  gateway.on(17, [](TwsSession& session, const TwsRequest&) {
    // The size 10 is given because the literal holds NUL bytes: a 4-byte length prefix and 6 bytes
    // of fields. Without the size, the string would stop at the first NUL.
    std::string unknown(
        "\x00\x00\x00\x06"
        "999\0x\0",
        10);
    // The accounts frame is 13 bytes: a 4-byte prefix followed by 9 bytes of fields.
    std::string accounts(
        "\x00\x00\x00\x09"
        "15\0"
        "1\0"
        "DU7\0",
        13);
    session.send_bytes(unknown + accounts.substr(0, 5));
    std::this_thread::sleep_for(20ms);
    session.send_bytes(accounts.substr(5));
  });
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  auto accounts = client->managed_accounts();
  ASSERT_TRUE(accounts) << accounts.error().text;
  EXPECT_EQ(*accounts, std::vector<std::string>{"DU7"});
}

// A broken or hostile gateway must not hold the reader thread: a count the message cannot
// hold makes that message unreadable at once, and what follows it still arrives.
TEST(TwsClientFraming, ACountTheMessageCannotHoldIsSkippedAtOnce) {
  struct Case {
    fakes::FakeOrder order;
    const char* skipped;  // the reason printed
  };
  // This is the largest value an int holds. Reading that many entries would hold the reader far
  // longer than the test waits.
  const char* huge = "2147483647";
  const Case cases[] = {
      {{.order_id = 1, .combo_leg_count = huge}, "combo leg count 2147483647 exceeds the message"},
      {{.order_id = 2, .combo_price_count = huge},
       "combo price count 2147483647 exceeds the message"},
      {{.order_id = 3, .routing_param_count = huge},
       "routing parameter count 2147483647 exceeds the message"},
      {{.order_id = 4, .algo_strategy = "Vwap", .algo_param_count = huge},
       "algo parameter count 2147483647 exceeds the message"},
      {{.order_id = 5, .condition_count = huge}, "condition count 2147483647 exceeds the message"},
      // Not huge, but more legs than the fields left.
      {{.order_id = 6, .combo_leg_count = "30"}, "combo leg count 30 exceeds the message"},
  };
  TwsGateway gateway(TwsGatewayOptions{.farm_notices = false});
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  int v = client->server_version();
  ::testing::internal::CaptureStderr();
  // All six faulty orders go out first, then order 99. Order 99 must be the first thing the stream
  // yields, so none of the faulty ones became an OpenOrder.
  for (const auto& c : cases) gateway.push(msg::open_order(c.order, v));
  gateway.push(msg::open_order({.order_id = 99, .contract = abc()}, v));
  // Before the mend each of these held the reader for seconds, so the good order came late.
  auto next = updates->next_for(2s);
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(next && *next) << "the order after the hostile ones did not arrive";
  EXPECT_EQ(std::get<OpenOrder>(**next).order.order_id, 99);
  for (const auto& c : cases) {
    // Each reason is printed to stderr after the prefix "openOrder: ".
    EXPECT_NE(printed.find(std::string("openOrder: ") + c.skipped), std::string::npos) << printed;
  }
  EXPECT_TRUE(client->connected());
}

TEST(TwsClientFraming, AFrameOfNothingButNulsIsSkippedAtOnce) {
  TwsGateway gateway(TwsGatewayOptions{.farm_notices = false});
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  // The largest frame the length prefix allows, 16 MiB of empty fields.
  std::string nuls("\x00\xFF\xFF\xFF", 4);
  nuls.append(0xFFFFFF, '\0');
  ::testing::internal::CaptureStderr();
  gateway.with_session(1, [&](TwsSession& session) { session.send_bytes(nuls); });
  gateway.push(msg::open_order({.order_id = 99, .contract = abc()}, client->server_version()));
  // Generous: filling 16 MiB takes its time on a loaded machine; the printed reason shows
  // the frame was never split into fields.
  auto next = updates->next_for(5s);
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(next && *next) << "the order after the frame of NULs did not arrive";
  EXPECT_EQ(std::get<OpenOrder>(**next).order.order_id, 99);
  // The printed count proves the frame was rejected by counting, not by splitting it into fields.
  EXPECT_NE(printed.find(
                "[tws] skipped a message TWS sent: a message of 16777215 fields, more than 4096"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(client->connected());
}

TEST(TwsClientLifetime, ReleasingTheLastHandleClosesTheConnection) {
  TwsGateway gateway;
  auto client = connect(gateway);
  ASSERT_TRUE(client);
  EXPECT_TRUE(gateway.with_session(1, [](TwsSession&) {}));
  // Dropping the only handle must close the socket, after which the gateway no longer finds
  // session 1.
  client.reset();
  EXPECT_TRUE(eventually([&] { return !gateway.with_session(1, [](TwsSession&) {}); }));
}

}  // namespace
}  // namespace orvantix::ibkr::tws
