// Writes the TWS stream seeds: the messages of a short session as our fake gateway lays them
// out, at the oldest and the newest server version we speak.
#include <cstdio>
#include <fstream>
#include <string>

#include "ibkr/tws/versions.hpp"
#include "ibkr/tws/wire.hpp"
#include "tests/fakes/tws_gateway.hpp"

using namespace orvantix;
namespace messages = orvantix::fakes::tws_messages;

namespace {

std::string session(int version) {
  fakes::FakeContract apple{.con_id = 265598, .symbol = "AAPL", .local_symbol = "AAPL",
                            .trading_class = "NMS", .long_name = "APPLE INC", .trading_hours = "20240102:0400-20240102:2000"};
  std::string out;
  auto add = [&](const fakes::TwsFields& fields) { out += ibkr::tws::encode_frame(fields); };
  add(messages::managed_accounts({"DU111", "DU222"}));
  add(messages::next_valid_id(42));
  add(messages::error(-1, 2104, "Market data farm connection is OK", version));
  add(messages::account_summary(1, {.account = "DU111", .tag = "NetLiquidation", .value = "100000.5"}));
  add(messages::account_summary_end(1));
  add(messages::position({.account = "DU111", .contract = apple, .position = "-100", .avg_cost = "150.25"}));
  add(messages::position_end());
  add(messages::open_order({.order_id = 7, .contract = apple, .action = "SELL", .quantity = "100",
                            .order_type = "LMT", .lmt_price = "151.5", .account = "DU111", .perm_id = 9001},
                           version));
  add(messages::open_order({.order_id = 8, .contract = apple, .order_type = "MKT", .account = "DU111"},
                           version));
  add(messages::order_status({.order_id = 7, .status = "Filled", .filled = "100", .avg_fill_price = "151.5"}));
  add(messages::open_order_end());
  add(messages::contract_data(3, apple, version));
  add(messages::contract_data_end(3));
  add(messages::symbol_samples(4, {apple}, version));
  add(messages::pnl(5, 12.5, -3.0, 0.0, version));
  add(messages::exec_details(7, apple, "0001.01", "DU111", "SLD", "100", "151.5", version));
  add(messages::commission_report("0001.01", "1.25"));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_tws_seeds FOLDER\n");
    return 2;
  }
  for (int version : {ibkr::tws::kMinServerVersion, ibkr::tws::kMaxServerVersion}) {
    std::ofstream file(std::string(argv[1]) + "/fake_session_" + std::to_string(version),
                       std::ios::binary);
    file.put(static_cast<char>(version - ibkr::tws::kMinServerVersion));
    file << session(version);
  }
  return 0;
}
