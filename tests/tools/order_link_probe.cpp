// order_link_probe: how long an order takes from place_order to its request at the server, over
// a TLS link with a set round trip between two network namespaces it makes itself.
//
// Usage: order_link_probe [--orders N] [--pause-ms P] [--close-unused-ms C] RTT_MS...
// For each round trip it makes a client and a server namespace joined by a link that delays
// every packet by half the round trip each way (see DelayedLink), serves the fake DXtrade
// server over TLS with a certificate of a CA made for the run, which only this program's agent
// trusts (the machine's trust store is not touched), then places N orders P ms apart through
// DxTradeBroker::place_order, as a trading key does. With --close-unused-ms the server closes,
// every C ms, each connection that has sent no request yet, as one with a short limit for an
// idle connection's first request does (haproxy's "timeout http-request"). Times are the one
// steady clock both namespaces share. Prints one line per round trip:
//   rtt_ms=R orders=N key_to_order_ms=median p90 key_to_precheck_ms=median
//   precheck_to_order_ms=median fresh_connections=F
// where F counts the orders that went out on a connection opened after their key.
// Needs root (network namespaces, TUN devices). Namespaces go with the program, however it ends.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dxtrade/broker.hpp"
#include "tests/dxtrade/delayed_link.hpp"
#include "tests/fakes/dxtrade_server.hpp"

namespace {

using namespace orvantix;
using Clock = std::chrono::steady_clock;

using dxtrade::testing::kLinkServerAddress;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Arrival times at the server, by request path.
struct Arrivals {
  std::mutex mutex;
  std::vector<Clock::time_point> prechecks;
  std::vector<Clock::time_point> orders;
};

bool measure(int rtt_ms, int orders, int pause_ms, int close_unused_ms) {
  auto namespaces = dxtrade::testing::linked_namespaces(std::chrono::milliseconds(rtt_ms));
  if (!namespaces) {
    std::fprintf(stderr, "%s\n", namespaces.error().c_str());
    return false;
  }
  const auto& client = namespaces->client;
  const auto& server_net = namespaces->server;

  Arrivals arrivals;
  std::optional<fakes::DxTradeServer> server;
  {
    auto inside = server_net.enter();
    server.emplace(
        fakes::ServerOptions{.tls = fakes::make_test_tls({.dns = {}, .ips = {kLinkServerAddress}}),
                             .address = kLinkServerAddress});
  }
  server->route("POST", "/api/prospectiveMetrics/orders/single",
                [&](const fakes::RecordedRequest&) {
                  std::lock_guard lock(arrivals.mutex);
                  arrivals.prechecks.push_back(Clock::now());
                  return fakes::HttpAnswer::json(R"({"margin":1})");
                });
  server->route("POST", "/api/orders/single", [&](const fakes::RecordedRequest&) {
    std::lock_guard lock(arrivals.mutex);
    arrivals.orders.push_back(Clock::now());
    return fakes::HttpAnswer::json(R"({"orderId":"1"})");
  });
  server->route("POST", "/api/orders/historyToOrders", fakes::HttpAnswer::json("{}"));

  // The server's idle limit for a connection that has sent nothing, when one is asked for.
  std::mutex closer_mutex;
  std::condition_variable closer_wake;
  bool closer_stop = false;
  std::thread closer;
  if (close_unused_ms > 0) {
    closer = std::thread([&] {
      std::unique_lock lock(closer_mutex);
      while (!closer_wake.wait_for(lock, std::chrono::milliseconds(close_unused_ms),
                                   [&] { return closer_stop; })) {
        server->close_unused_connections();
      }
    });
  }
  std::size_t fresh = 0;
  std::vector<double> key_to_order;
  std::vector<double> key_to_precheck;
  std::vector<double> precheck_to_order;
  {
    // The agent's threads and sockets live in the client's namespace.
    auto inside = client.enter();
    dxtrade::HttpAgentSettings settings;
    settings.trusted_ca_pem = server->tls()->ca_pem;
    auto broker = std::make_shared<dxtrade::DxTradeBroker>(dxtrade::DxTradeSessionParts{
        .base_url = server->base_url(),
        .csrf_token = "csrf",
        .tracking_id = "trk",
        .order_route = std::nullopt,
        .agent = std::make_unique<dxtrade::HttpAgent>(settings),
        .cookies = {{"JSESSIONID", "probe"}},
        .active_account = "A1",
        .clocks = {},
        .stream_stop = {},
    });
    // A look-up first, as the session's refresh does: the pre-check finds an idle connection.
    (void)broker->request_order_history(0, 1);
    for (int i = 0; i < orders; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      const std::size_t opened_before = server->connections();
      const auto key = Clock::now();
      auto answer = broker->place_order(
          {"AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt});
      if (!answer) {
        std::fprintf(stderr, "order %d failed: %s\n", i, answer.error().text().c_str());
        continue;
      }
      if (auto sent = server->requests_to("/api/orders/single");
          !sent.empty() && sent.back().connection >= opened_before) {
        ++fresh;
      }
      std::lock_guard lock(arrivals.mutex);
      if (arrivals.orders.empty() || arrivals.prechecks.empty()) continue;
      key_to_order.push_back(ms(arrivals.orders.back() - key));
      key_to_precheck.push_back(ms(arrivals.prechecks.back() - key));
      precheck_to_order.push_back(ms(arrivals.orders.back() - arrivals.prechecks.back()));
    }
  }
  if (closer.joinable()) {
    {
      std::lock_guard lock(closer_mutex);
      closer_stop = true;
    }
    closer_wake.notify_all();
    closer.join();
  }
  std::printf(
      "rtt_ms=%d orders=%zu key_to_order_ms=%.2f p90=%.2f key_to_precheck_ms=%.2f "
      "precheck_to_order_ms=%.2f fresh_connections=%zu\n",
      rtt_ms, key_to_order.size(), percentile(key_to_order, 0.5), percentile(key_to_order, 0.9),
      percentile(key_to_precheck, 0.5), percentile(precheck_to_order, 0.5), fresh);
  std::fflush(stdout);
  return !key_to_order.empty();
}

}  // namespace

int main(int argc, char** argv) {
  int orders = 15;
  int pause_ms = 1000;
  int close_unused_ms = 0;
  std::vector<int> rtts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--orders" && i + 1 < argc) {
      orders = std::atoi(argv[++i]);
    } else if (arg == "--pause-ms" && i + 1 < argc) {
      pause_ms = std::atoi(argv[++i]);
    } else if (arg == "--close-unused-ms" && i + 1 < argc) {
      close_unused_ms = std::atoi(argv[++i]);
    } else {
      rtts.push_back(std::atoi(arg.c_str()));
    }
  }
  if (rtts.empty()) rtts = {2, 20, 60};
  bool all = true;
  for (int rtt : rtts) all = measure(rtt, orders, pause_ms, close_unused_ms) && all;
  return all ? 0 : 1;
}
