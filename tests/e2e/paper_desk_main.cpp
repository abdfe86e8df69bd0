// A paper desk for trying the program by hand (scripts/demo.sh): the fake DXtrade server on
// loopback with a paper account, positions, working orders, an instrument catalogue, a
// short-locate offer and quotes that move four times a second, which fills the orders it
// takes; or, with --ibkr, the fake TWS gateway with a paper account, positions and a working
// order of the client id the program connects with (so the program may cancel it), which fills
// market orders.
//   orvantix_paper_desk [--ibkr --client-id N]
// It saves the demo login in the Secret Service of its session (DXtrade only), prints
// "LISTENING <base URL or host:port>", then one line per order, cancel, close and locate
// request it takes, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/credentials.hpp"
#include "tests/e2e/paper_desk.hpp"
#include "tests/fakes/tws_gateway.hpp"

namespace {

using namespace orvantix;
using namespace orvantix::e2e::paper;

// Waits for SIGINT or SIGTERM, which main blocked before any thread started; `every` runs
// each `period` meanwhile.
void run_until_stopped(sigset_t& stops, std::chrono::milliseconds period,
                       const std::function<void()>& every) {
  timespec wait{.tv_sec = 0, .tv_nsec = static_cast<long>(period.count()) * 1000000};
  while (sigtimedwait(&stops, nullptr, &wait) < 0) every();
}

int run_dxtrade(sigset_t& stops) {
  PaperDesk desk;
  auto saved = core::save_credentials("demo", "paper");
  if (!saved) {
    std::fprintf(stderr, "paper desk: cannot store the demo login: %s\n",
                 saved.error().display().c_str());
    return 1;
  }
  say("LISTENING " + desk.base_url() + "/");
  run_until_stopped(stops, std::chrono::milliseconds(250), [&] { desk.tick(); });
  return 0;
}

int run_ibkr(sigset_t& stops, int client_id) {
  const std::string account = "DU1234567";
  // The program's own ids start past the seeded order's, as TWS hands them to a client.
  fakes::TwsGateway gateway(fakes::TwsGatewayOptions{.accounts = {account}, .next_valid_id = 8});
  fakes::FakeContract msft{.con_id = 272093,
                           .symbol = "MSFT",
                           .local_symbol = "MSFT",
                           .trading_class = "NMS",
                           .long_name = "MICROSOFT CORP"};
  fakes::FakeContract aapl{.con_id = 265598,
                           .symbol = "AAPL",
                           .local_symbol = "AAPL",
                           .trading_class = "NMS",
                           .long_name = "APPLE INC"};
  // The price a market order fills at, and the position it changes (quantity, average cost).
  std::map<std::string, double> prices{{"MSFT", 412.25}, {"AAPL", 189.40}};
  std::map<std::string, std::pair<fakes::FakeContract, Holding>> holdings{
      {"MSFT", {msft, {10, 299.5}}}, {"AAPL", {aapl, {-25, 190.25}}}};
  auto publish_positions = [&] {
    std::vector<fakes::FakePosition> positions;
    for (const auto& [symbol, held] : holdings) {
      positions.push_back({account, held.first, fmt::format("{}", held.second.quantity),
                           fmt::format("{}", held.second.basis)});
    }
    gateway.set_positions(std::move(positions));
  };
  publish_positions();
  gateway.set_summary({{account, "NetLiquidation", "1000000.00", "USD"},
                       {account, "BuyingPower", "4000000.00", "USD"},
                       {account, "EquityWithLoanValue", "1000000.00", "USD"}});
  gateway.set_orders({{.order_id = 7,
                       .contract = msft,
                       .action = "BUY",
                       .quantity = "10",
                       .order_type = "LMT",
                       .lmt_price = "300.0",
                       .aux_price = "0.0",
                       .tif = "GTC",
                       .account = account,
                       .status = "Submitted",
                       .client_id = client_id,
                       .perm_id = 1234567890}},
                     {{7, "Submitted", "0", "10", "0", 1234567890, client_id}});
  gateway.set_contracts({msft, aapl});
  say("LISTENING " + gateway.address());
  std::size_t seen = 0;
  run_until_stopped(stops, std::chrono::milliseconds(100), [&] {
    auto requests = gateway.requests();
    for (; seen < requests.size(); ++seen) {
      const fakes::TwsRequest& r = requests[seen];
      if (r.message_id == 4) say("CANCEL " + r.field("orderId"));
      if (r.message_id != 3) continue;
      say(fmt::format("ORDER {} {} {} {} {}", r.field("orderId"), r.field("action"),
                      r.field("orderType"), r.field("totalQuantity"), r.field("symbol")));
      // A market order fills at once, after the gateway's own "Submitted"; limit orders work.
      auto price = prices.find(r.field("symbol"));
      if (r.field("orderType") != "MKT" || price == prices.end()) continue;
      int order_id = std::atoi(r.field("orderId").c_str());
      double quantity = std::atof(r.field("totalQuantity").c_str());
      holdings[price->first].second.add(r.field("action") == "BUY" ? quantity : -quantity,
                                        price->second);
      publish_positions();
      gateway.with_session(r.session, [&](fakes::TwsSession& session) {
        session.send(fakes::tws_messages::order_status(
            {order_id, "Filled", r.field("totalQuantity"), "0", fmt::format("{}", price->second),
             1000000 + order_id, session.client_id()}));
      });
      say(fmt::format("FILLED {} {} {} {} at {:.2f}", order_id, r.field("action"), quantity,
                      price->first, price->second));
    }
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool ibkr = argc == 4 && std::string_view(argv[1]) == "--ibkr" &&
              std::string_view(argv[2]) == "--client-id";
  char* end = nullptr;
  long client_id = ibkr ? std::strtol(argv[3], &end, 10) : 0;
  if (argc != 1 &&
      (!ibkr || end == argv[3] || *end != '\0' || client_id < 0 || client_id > 2147483647L)) {
    std::fprintf(stderr, "usage: %s [--ibkr --client-id N]\n", argv[0]);
    return 2;
  }
  // Blocked in every thread, so the signals wait for sigtimedwait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return ibkr ? run_ibkr(stops, static_cast<int>(client_id)) : run_dxtrade(stops);
}
