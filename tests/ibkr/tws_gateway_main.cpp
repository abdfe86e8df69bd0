// The fake TWS gateway as a program, for clients written in other languages (the npm cross-check).
// Prints "LISTENING <port>", then one JSON line per request it decodes; ends when stdin closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakes/tws_gateway.hpp"

using namespace orvantix::fakes;

// Runs the fake TWS gateway as a standalone process so that a client written in another language
// can be checked against it. It takes an optional --server-version value into the options and
// seeds the gateway with one contract, a position, two summary rows, one open order with its
// status, and the contract list. Then it prints the port. A printer thread polls the gateway's
// recorded requests every 10 ms and writes each new one as a JSON line, while the main thread only
// drains stdin. When stdin reaches end of input, the program stops the printer and joins it.
int main(int argc, char** argv) {
  TwsGatewayOptions options;
  // Flags are read in pairs, and i + 1 < argc makes sure a value follows the flag. A non-numeric
  // value makes std::stoi throw, and nothing here catches it.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--server-version")
      options.max_server_version = std::stoi(argv[i + 1]);
  }
  TwsGateway gateway(options);

  FakeContract msft{.con_id = 272093,
                    .symbol = "MSFT",
                    .local_symbol = "MSFT",
                    .trading_class = "NMS",
                    .long_name = "MICROSOFT CORP"};
  gateway.set_positions({{"DU1234567", msft, "10", "299.5"}});
  gateway.set_summary({{"DU1234567", "NetLiquidation", "1000000.00", "USD"},
                       {"DU1234567", "BuyingPower", "4000000.00", "USD"}});
  gateway.set_orders({{.order_id = 7,
                       .contract = msft,
                       .action = "BUY",
                       .quantity = "10",
                       .order_type = "LMT",
                       .lmt_price = "300.0",
                       .aux_price = "0.0",
                       .tif = "GTC",
                       .account = "DU1234567",
                       .status = "Submitted",
                       .client_id = 1,
                       .perm_id = 1234567890}},
                     {{7, "Submitted", "0", "10", "0", 1234567890, 1}});
  gateway.set_contracts({msft});

  std::printf("LISTENING %u\n", static_cast<unsigned>(gateway.port()));
  // Flushed at once because a piped stdout is buffered. Without the flush, the client could wait
  // forever for the port line.
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread printer([&] {
    std::size_t printed = 0;
    while (!done) {
      auto requests = gateway.requests();
      // printed keeps its value across polls, so each pass writes only the entries after those
      // already printed.
      for (; printed < requests.size(); ++printed) {
        const TwsRequest& r = requests[printed];
        nlohmann::json named = nlohmann::json::array();
        // An array of [name, value] pairs keeps the decoder's field order. A nlohmann JSON object
        // would sort the keys instead.
        for (const auto& [name, value] : r.named) named.push_back({name, value});
        nlohmann::json line{{"session", r.session}, {"server_version", r.server_version},
                            {"id", r.message_id},   {"fields", r.fields},
                            {"named", named},       {"decode_error", r.decode_error}};
        std::printf("%s\n", line.dump().c_str());
      }
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  done = true;
  // Joined before returning, because the thread holds references to gateway and done.
  printer.join();
  return 0;
}
