// Writes the TWS stream seeds: the messages of a short session as our fake gateway lays them
// out (with order conditions and every order status word), at the oldest and the newest
// server version we speak.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/versions.hpp"
#include "ibkr/tws/wire.hpp"
#include "tests/fakes/tws_gateway.hpp"

using namespace orvantix;
namespace messages = orvantix::fakes::tws_messages;

namespace {

constexpr const char* kConditionsHere = "conditions go here";

// An open order whose conditions are `conditions`, each its type, its conjunction and its own
// fields: the fake gateway sends a condition count alone, so they are put in after it.
fakes::TwsFields with_conditions(const fakes::FakeOrder& order,
                                 const std::vector<fakes::TwsFields>& conditions, int version) {
  fakes::FakeOrder marked = order;
  marked.condition_count = kConditionsHere;
  fakes::TwsFields fields = messages::open_order(marked, version);
  auto count = std::find(fields.begin(), fields.end(), kConditionsHere);
  *count = std::to_string(conditions.size());
  fakes::TwsFields items;
  for (const fakes::TwsFields& condition : conditions)
    items.insert(items.end(), condition.begin(), condition.end());
  items.insert(items.end(), {"0", "0"});  // conditionsIgnoreRth, conditionsCancelOrder
  fields.insert(count + 1, items.begin(), items.end());
  return fields;
}

std::string session(int version) {
  fakes::FakeContract apple{.con_id = 265598,
                            .symbol = "AAPL",
                            .local_symbol = "AAPL",
                            .trading_class = "NMS",
                            .long_name = "APPLE INC",
                            .trading_hours = "20240102:0400-20240102:2000"};
  std::string out;
  auto add = [&](const fakes::TwsFields& fields) { out += ibkr::tws::encode_frame(fields); };
  add(messages::managed_accounts({"DU111", "DU222"}));
  add(messages::next_valid_id(42));
  add(messages::error(-1, 2104, "Market data farm connection is OK", version));
  add(messages::account_summary(
      1, {.account = "DU111", .tag = "NetLiquidation", .value = "100000.5"}));
  add(messages::account_summary_end(1));
  add(messages::position(
      {.account = "DU111", .contract = apple, .position = "-100", .avg_cost = "150.25"}));
  add(messages::position_end());
  add(messages::open_order({.order_id = 7,
                            .contract = apple,
                            .action = "SELL",
                            .quantity = "100",
                            .order_type = "LMT",
                            .lmt_price = "151.5",
                            .account = "DU111",
                            .perm_id = 9001},
                           version));
  add(messages::open_order(
      {.order_id = 8, .contract = apple, .order_type = "MKT", .account = "DU111"}, version));
  add(messages::order_status(
      {.order_id = 7, .status = "Filled", .filled = "100", .avg_fill_price = "151.5"}));
  // A status before its order, then the order; and every status word TWS sends.
  add(messages::order_status({.order_id = 10, .status = "PreSubmitted", .remaining = "5"}));
  fakes::FakeOrder conditional{.order_id = 10,
                               .contract = apple,
                               .quantity = "5",
                               .order_type = "MKT",
                               .tif = "GTC",
                               .account = "DU111",
                               .status = "PreSubmitted"};
  add(with_conditions(conditional,
                      {{"1", "a", "1", "150.5", "265598", "SMART", "0"},  // price
                       {"3", "o", "1", "20240102 10:00:00"},              // time
                       {"4", "a", "0", "30"},                             // margin
                       {"5", "a", "STK", "SMART", "AAPL"},                // execution
                       {"6", "a", "1", "100000", "265598", "SMART"},      // volume
                       {"7", "a", "1", "2.5", "265598", "SMART"}},        // percent change
                      version));
  for (const char* status : {"ApiPending", "PendingSubmit", "Submitted", "PendingCancel",
                             "Cancelled", "ApiCancelled", "Inactive", "Filled"}) {
    add(messages::order_status(
        {.order_id = 10, .status = status, .filled = "5", .avg_fill_price = "150.75"}));
  }
  // A condition type we do not know makes the order unreadable.
  add(with_conditions({.order_id = 11, .contract = apple, .account = "DU111"}, {{"2", "a", "x"}},
                      version));
  // Stop orders, an algo order of a type the mapping passes on, and a count the message
  // cannot hold.
  add(messages::open_order({.order_id = 12,
                            .contract = apple,
                            .order_type = "STP",
                            .aux_price = "140",
                            .account = "DU111"},
                           version));
  add(messages::open_order({.order_id = 13,
                            .contract = apple,
                            .order_type = "STP LMT",
                            .lmt_price = "139",
                            .aux_price = "140",
                            .account = "DU111"},
                           version));
  add(messages::open_order({.order_id = 15,
                            .contract = apple,
                            .order_type = "MOC",
                            .account = "DU111",
                            .algo_strategy = "Adaptive",
                            .algo_param_count = "0"},
                           version));
  add(messages::open_order(
      {.order_id = 14, .contract = apple, .account = "DU111", .combo_leg_count = "2147483647"},
      version));
  add(messages::open_order_end());
  add(messages::current_time(1744745910));
  // Names and texts with TWS's \uXXXX escapes: a pair, a lone half of one, one cut short.
  fakes::FakeContract escaped = apple;
  escaped.long_name = "Caf\\u00e9 \\ud83d\\ude00 \\ud800x \\udc00 \\u12";
  add(messages::contract_data(6, escaped, version));
  add(messages::error(7, 201, "Order rejected - reason:\\u00e9", version));
  add(messages::contract_data(3, apple, version));
  add(messages::contract_data_end(3));
  add(messages::symbol_samples(4, {apple}, version));
  add(messages::pnl(5, 12.5, -3.0, 0.0, version));
  add(messages::exec_details(7, apple, "0001.01", "DU111", "SLD", "100", "151.5", version));
  add(messages::commission_report("0001.01", "1.25"));
  add({"55", "1", "7"});  // execDetailsEnd
  add({"8", "1"});        // a message our client does not read
  add({"x5", "1"});       // an id that is no number
  return out;
}

// The framing at its edges: a payload without its last NUL, more fields than a message may
// have, and a length past the largest payload, after which nothing more is read.
std::string frame_edges() {
  auto frame = [](std::string_view payload) {
    std::string out;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xFF);
    out += payload;
    return out;
  };
  using namespace std::string_view_literals;
  std::string out;
  out += frame(
      "9\0"
      "1\0"
      "42"sv);
  out += frame(std::string(ibkr::tws::kMaxFields + 1, '\0'));
  out += frame(
      "62\0"
      "1\0"sv);
  out += "\xff\xff\xff\xff";
  out += frame(
      "62\0"
      "1\0"sv);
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
  std::ofstream edges(std::string(argv[1]) + "/frame_edges", std::ios::binary);
  edges.put(0);
  edges << frame_edges();
  return 0;
}
