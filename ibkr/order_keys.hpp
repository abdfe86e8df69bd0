// The keys of IB orders: the one text that names an order for the whole run of the program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvantix::ibkr {

// Where an order lives at TWS: the client id that placed it, its order id under that client
// id, and TWS's permanent id once TWS has given one (0 before).
struct OrderIds {
  int client_id = 0;
  int order_id = 0;
  std::int64_t perm_id = 0;

  bool operator==(const OrderIds&) const = default;
};

// TWS numbers API orders per client id, and a trader may reset the sequence, so neither the
// order id nor the client id with it names one order for good. The permanent id does, but TWS
// gives it only once it has taken the order, after place_order has answered. So the keys are
// given here, once per order, and never given again to another one, across every connection
// of the program (the page's history of a session outlives a lost connection):
// "<client id>:<order id>" for the first order under those ids, "<client id>:<order id>#2" for
// the next one after a reset, and so on; "perm:<permanent id>" for an order entered in TWS,
// since every such order carries the order id 0. Thread-safe.
class OrderKeys {
 public:
  // The key of the order a report of TWS names. A permanent id seen before names its order;
  // one not seen before, under ids whose newest order already has another, names a new order;
  // a report without one names the newest order under its ids.
  std::string key_of(const OrderIds& ids);
  // The key of the order this program is about to place under these ids: a new order,
  // whatever went by them before.
  std::string key_for_placement(int client_id, int order_id);
  // The newest key given under these ids (an error of TWS names an order by its id alone).
  std::optional<std::string> newest(int client_id, int order_id) const;

  // What a key this class gave names: the order's ids, and whether it is still the newest
  // order under them (an older one ended before a reset).
  struct Named {
    OrderIds ids;
    bool newest = false;
  };
  std::optional<Named> named(std::string_view key) const;

 private:
  struct Given {
    std::int64_t perm_id = 0;
    std::string key;
  };
  std::string add(int client_id, int order_id, std::int64_t perm_id);

  mutable std::mutex mutex_;
  // Oldest first; guarded by mutex_.
  std::map<std::pair<int, int>, std::vector<Given>> by_ids_;
  std::map<std::string, OrderIds, std::less<>> by_key_;  // guarded by mutex_
};

// The first key under these ids, as OrderKeys gives it: what an order of a connection that
// saw no reset goes by.
std::string ibkr_order_key(int client_id, int order_id, std::int64_t perm_id);

// The keys of this process, shared by every connection it opens.
const std::shared_ptr<OrderKeys>& process_order_keys();

}  // namespace orvantix::ibkr
