// A DXtrade link that stops carrying packets once the session is open (a dropped Wi-Fi, VPN or
// NAT entry): the stream ends by TCP keepalive, the page is told "Connection lost", and an
// order on its way fails. The link is a veth pair between two network namespaces the test
// makes; the server's end is brought down. Loopback cannot stand in for it: the kernel answers
// keepalive probes on loopback even for a process that has stopped.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/gui_state.hpp"
#include "app/session_settings.hpp"
#include "core/credentials.hpp"
#include "dxtrade/connect.hpp"
#include "tests/app/recording_shell.hpp"
#include "tests/dxtrade/fast_clocks.hpp"
#include "tests/dxtrade/net_namespace.hpp"
#include "tests/dxtrade/stream_frames.hpp"
#include "tests/fakes/dxtrade_server.hpp"

namespace orvantix::dxtrade {
namespace {

using namespace std::chrono_literals;
using namespace test_frames;
using fakes::HttpAnswer;
using fakes::StreamStep;
using testing::NetNamespace;
using Clock = std::chrono::steady_clock;

// Addresses of the benchmarking range: they mean nothing outside the test's namespaces.
constexpr const char* kClientAddress = "198.18.0.1";
constexpr const char* kServerAddress = "198.18.0.2";
constexpr const char* kClientLink = "dxc0";
constexpr const char* kServerLink = "dxs0";

// The keepalive shrunk as far as the kernel's whole seconds allow: a dead quiet socket ends
// about 5 s after the last segment from the server.
constexpr TcpKeepalive kTestKeepalive{
    .idle = 2s, .interval = 1s, .probes = 3, .user_timeout = 5'000ms};
// What the test waits at most: far above that bound, since a busy machine may be late. The
// promise itself is the keepalive settings; the seconds measured are logged.
constexpr auto kEventually = 60s;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The link works until blackhole(); the test's own thread works in the client's namespace.
class DeadLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = NetNamespace::create();
    if (!client)
      GTEST_SKIP() << "cannot make a network namespace, which needs root: " << client.error();
    auto server = NetNamespace::create();
    ASSERT_TRUE(server.has_value()) << server.error();
    client_net_.emplace(std::move(*client));
    server_net_.emplace(std::move(*server));
    for (const auto& step :
         {client_net_->ip({"link", "add", kClientLink, "type", "veth", "peer", "name", kServerLink,
                           "netns", server_net_->path()}),
          client_net_->ip({"addr", "add", std::string(kClientAddress) + "/30", "dev", kClientLink}),
          client_net_->ip({"link", "set", kClientLink, "up"}),
          server_net_->ip({"addr", "add", std::string(kServerAddress) + "/30", "dev", kServerLink}),
          server_net_->ip({"link", "set", kServerLink, "up"})}) {
      ASSERT_TRUE(step.has_value()) << step.error();
    }

    {
      // The server's sockets are made in its namespace; its thread serves them from there.
      auto inside = server_net_->enter();
      server_.emplace(
          fakes::ServerOptions{.tls = fakes::make_test_tls({.dns = {}, .ips = {kServerAddress}}),
                               .address = kServerAddress});
    }
    store_.write("username", "trader");
    store_.write("password", "secret");
    server_->route("GET", "/", HttpAnswer::text(R"(<meta name="csrf" content="tok-1">)"));
    server_->route("POST", "/api/auth/login",
                   HttpAnswer::json(R"({"loginInfoTO":{"successful":true}})"));
    server_->route("POST", "/api/accounts/switch", HttpAnswer::text(""));
    server_->route("POST", "/api/orders/historyToOrders", HttpAnswer::json("{}"));
    server_->route("POST", "/api/prospectiveMetrics/orders/single", HttpAnswer::json("{}"));
    server_->route("POST", "/api/orders/single", HttpAnswer::json(R"({"orderId":"1"})"));
    // A server that sends something every second: until the link dies, the client hears it.
    fakes::StreamScript sync{
        {StreamStep::text(fakes::handshake_frame(kTrackingA)),
         StreamStep::text(fakes::burst_frame({accounts({"A1"}, {{"A1"}}), routes("A1", "ARCA"),
                                              user_settings(stock_route_setting("A1"), "ARCA")}))}};
    sync.heartbeat = 1s;
    server_->stream().set_default_script(std::move(sync));

    config_.broker.base_url = server_->base_url();
    config_.account.id = "A1";
    options_.clocks = testing::fast_clocks();
    options_.clocks.keepalive = kTestKeepalive;
    options_.credentials = &store_;
    options_.http.trusted_ca_pem = server_->tls()->ca_pem;
    // The limit of the calls other than the order's, shrunk: a call that hears nothing fails after
    // it.
    options_.clocks.request_limit = 5s;
    options_.websocket.trusted_ca_pem = server_->tls()->ca_pem;
    // Everything the test's thread starts from here (sockets, the stream reader, the command
    // pool's threads) lives in the client's namespace.
    client_side_.emplace(*client_net_);
  }

  // From now on every packet on the link is dropped, in both directions, without a word to
  // either side: the server's end is down, so the client's end has no carrier.
  Clock::time_point blackhole() {
    auto down = server_net_->ip({"link", "set", kServerLink, "down"});
    EXPECT_TRUE(down.has_value()) << down.error();
    return Clock::now();
  }

  std::optional<NetNamespace> client_net_;
  std::optional<NetNamespace> server_net_;
  std::optional<fakes::DxTradeServer> server_;
  core::MemoryCredentialStore store_;
  core::Config config_;
  DxTradeConnectOptions options_;
  // Last, so that the thread is back home before anything else goes.
  std::optional<NetNamespace::Entered> client_side_;
};

// True once a price update for `symbol` came through; false when the channel closed first or
// `limit` passed.
bool priced(core::EventReceiver& events, const std::string& symbol,
            std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    auto next = events.recv_timeout(100ms);
    if (std::holds_alternative<core::RecvDisconnected>(next)) return false;
    if (auto* event = std::get_if<core::BrokerEvent>(&next))
      if (auto* price = std::get_if<core::event::PriceUpdate>(event);
          price && price->quote.symbol == symbol)
        return true;
  }
  return false;
}

TEST_F(DeadLinkTest, TheStreamReaderEndsWhenTheLinkStopsCarryingPackets) {
  auto opened = dxtrade_connect(config_, options_);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto started = std::move(opened->starter)();
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(server_->stream().push(frame(quote("AAPL", 189.5))));
  ASSERT_TRUE(priced(started->events, "AAPL", 10s))
      << "the stream did not work before the link died";

  const auto dead = blackhole();
  bool ended = false;
  for (auto end = Clock::now() + kEventually; !ended && Clock::now() < end;) {
    // Heartbeats of the quiet stream come until the socket is given up.
    ended = std::holds_alternative<core::RecvDisconnected>(started->events.recv_timeout(100ms));
  }
  const double seconds = seconds_since(dead);
  std::printf("[dead-link] the stream reader ended %.1f s after the link went dead\n", seconds);
  RecordProperty("seconds_to_reader_end", std::to_string(seconds));
  EXPECT_TRUE(ended) << "the reader still runs " << seconds << " s after the link went dead";
  if (ended) started->thread.join();
}

// The command layer over the same dead link: the page hears "Connection lost" once the stream
// is given up, and an order sent after the link died answers with an error, not success.
class DeadLinkSessionTest : public DeadLinkTest {
 protected:
  void SetUp() override {
    DeadLinkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings_->dxtrade = options_;
    settings_->pump_receive_timeout = 200ms;
    settings_->journal_path = [] { return std::filesystem::path("/dead-link/orders.db"); };
    settings_->start_journal =
        [this](const std::filesystem::path&) -> std::expected<app::OrderLogSender, std::string> {
      auto [sender, receiver] = core::make_channel<app::OrderLogMessage>();
      journal_ = std::move(receiver);
      return std::move(sender);
    };
    context_ = app::CommandContext{std::make_shared<app::GuiState>(config_), shell_, settings_};
  }

  struct Answer {
    app::CommandReply reply;
    Clock::time_point at;
  };

  // Runs a command; its answer comes later.
  std::future<Answer> start_command(std::string_view name,
                                    core::JsonValue args = core::JsonValue::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    app::Responder respond = [promise](app::CommandReply reply) {
      promise->set_value({std::move(reply), Clock::now()});
    };
    EXPECT_TRUE(app::dispatch_command(context_, name, std::move(args), respond));
    return answer;
  }

  std::shared_ptr<app::SessionSettings> settings_ = std::make_shared<app::SessionSettings>();
  std::shared_ptr<app::testing::RecordingShell> shell_ =
      std::make_shared<app::testing::RecordingShell>();
  app::OrderLogReceiver journal_;
  app::CommandContext context_;
};

TEST_F(DeadLinkSessionTest, ThePageHearsConnectionLostAndAPendingOrderFails) {
  auto connected = start_command("connect");
  ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(connected.get().reply, app::CommandReply("null"));
  ASSERT_TRUE(server_->stream().wait_for_open_connections(1, 10s));
  ASSERT_TRUE(server_->stream().push(frame(quote("AAPL", 189.5))));
  ASSERT_TRUE(shell_->wait_for(
      "state-update",
      [](const app::testing::EmittedEvent& e) {
        return e.json()["state"]["prices"].contains("AAPL");
      },
      10s));

  const auto dead = blackhole();
  core::JsonValue order = {{"symbol", "AAPL"},
                           {"side", "BUY"},
                           {"orderType", "MARKET"},
                           {"quantity", 1},
                           {"tif", "DAY"}};
  auto ordered = start_command("place_order", std::move(order));

  const bool lost = shell_->wait_for(
      "connection-status",
      [](const app::testing::EmittedEvent& e) { return e.json()["status"] == "Connection lost"; },
      kEventually);
  const double lost_after = seconds_since(dead);
  std::printf("[dead-link] the page heard \"Connection lost\" %.1f s after the link went dead\n",
              lost_after);
  RecordProperty("seconds_to_connection_lost", std::to_string(lost_after));
  EXPECT_TRUE(lost) << "no \"Connection lost\" " << lost_after << " s after the link went dead";

  ASSERT_EQ(ordered.wait_for(kEventually), std::future_status::ready)
      << "the order call never ended";
  const auto [answer, answered_at] = ordered.get();
  const double order_after = std::chrono::duration<double>(answered_at - dead).count();
  std::printf("[dead-link] the order answered after %.1f s: %s\n", order_after,
              answer ? answer->c_str() : answer.error().c_str());
  RecordProperty("seconds_to_order_answer", std::to_string(order_after));
  ASSERT_FALSE(answer.has_value()) << "an order over a dead link reported success: " << *answer;
  // Its pre-check hears nothing within its limit, so the order itself never goes out.
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("the order was not sent"));
}

}  // namespace
}  // namespace orvantix::dxtrade
