// The TWS byte stream as a gateway would send it: framing, every decoder at a negotiated
// version, and the mapping of accounts, orders and their statuses.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

#include "ibkr/mapping.hpp"
#include "ibkr/tws/decode.hpp"
#include "ibkr/tws/versions.hpp"
#include "ibkr/tws/wire.hpp"

using namespace orvantix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the server version the session negotiated.
  constexpr int kVersions = ibkr::tws::kMaxServerVersion - ibkr::tws::kMinServerVersion + 1;
  const int version = ibkr::tws::kMinServerVersion + data[0] % kVersions;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ibkr::tws::FrameReader reader;
  // Statuses and open orders meet as the order stream pairs them: each maps with the latest
  // of the other for its order id, whichever came first.
  std::map<int, ibkr::tws::OpenOrder> open_orders;
  std::map<int, ibkr::tws::OrderStatus> statuses;
  // Fed in two pieces, as TCP may split it anywhere.
  const std::size_t half = bytes.size() / 2;
  reader.feed(bytes.substr(0, half));
  for (int piece = 0; piece < 2; ++piece) {
    for (;;) {
      auto frame = reader.next();
      if (!frame || !*frame) break;
      // A frame too large to split is skipped, as the client skips it.
      if (!**frame) continue;
      auto message = ibkr::tws::decode_message(***frame, version);
      if (!message) continue;
      if (const auto* open_order = std::get_if<ibkr::tws::OpenOrder>(&*message)) {
        const int id = open_order->order.order_id;
        auto status = statuses.find(id);
        (void)ibkr::map_ibkr_order_fields(
            *open_order, status == statuses.end()
                             ? std::nullopt
                             : std::optional<ibkr::tws::OrderStatus>(status->second));
        open_orders.insert_or_assign(id, *open_order);
      } else if (const auto* status = std::get_if<ibkr::tws::OrderStatus>(&*message)) {
        if (auto open = open_orders.find(status->order_id); open != open_orders.end()) {
          (void)ibkr::map_ibkr_order_fields(open->second, *status);
        }
        statuses.insert_or_assign(status->order_id, *status);
      } else if (const auto* accounts = std::get_if<ibkr::tws::in::ManagedAccounts>(&*message)) {
        for (const std::string& account : accounts->accounts)
          (void)ibkr::ibkr_account_record(account);
      }
    }
    if (piece == 0) reader.feed(bytes.substr(half));
  }
  return 0;
}
