// The keys of IB orders, given once per order for the run of the program.
#include "ibkr/order_keys.hpp"

#include <fmt/format.h>

namespace orvantix::ibkr {

namespace {

// Chooses the key text. The permanent-id form is used only when the order id is 0 and a permanent
// id exists, and it ignores the client id. Otherwise `nth` counts the keys already given under the
// ids: client 7, order 12 gives "7:12" at nth 0 and "7:12#2" at nth 1.
std::string key_text(int client_id, int order_id, std::int64_t perm_id, std::size_t nth) {
  if (order_id == 0 && perm_id != 0) return fmt::format("perm:{}", perm_id);
  if (nth == 0) return fmt::format("{}:{}", client_id, order_id);
  return fmt::format("{}:{}#{}", client_id, order_id, nth + 1);
}

}  // namespace

std::string ibkr_order_key(int client_id, int order_id, std::int64_t perm_id) {
  return key_text(client_id, order_id, perm_id, 0);
}

std::string OrderKeys::add(int client_id, int order_id, std::int64_t perm_id) {
  // Callers hold mutex_. operator[] makes an empty list the first time the ids are seen, so size 0
  // yields the unsuffixed key, and appending keeps back() the newest.
  auto& given = by_ids_[{client_id, order_id}];
  std::string key = key_text(client_id, order_id, perm_id, given.size());
  given.push_back({perm_id, key});
  by_key_[key] = {client_id, order_id, perm_id};
  return key;
}

std::string OrderKeys::key_of(const OrderIds& ids) {
  std::lock_guard lock(mutex_);
  // Orders entered in TWS share the order id 0 and differ by their permanent ids alone.
  if (ids.order_id == 0 && ids.perm_id != 0) {
    std::string key = key_text(0, 0, ids.perm_id, 0);
    // try_emplace keeps the ids first stored under this key. Nothing goes into by_ids_, so
    // newest() never returns such a key.
    by_key_.try_emplace(key, ids);
    return key;
  }
  auto found = by_ids_.find({ids.client_id, ids.order_id});
  if (found == by_ids_.end()) return add(ids.client_id, ids.order_id, ids.perm_id);
  auto& given = found->second;
  if (ids.perm_id != 0) {
    for (const auto& g : given) {
      if (g.perm_id == ids.perm_id) return g.key;
    }
  }
  Given& last = given.back();
  if (ids.perm_id == 0) return last.key;
  if (last.perm_id == 0) {
    // An order placed here, or reported without one, now taken by TWS.
    last.perm_id = ids.perm_id;
    by_key_[last.key].perm_id = ids.perm_id;
    return last.key;
  }
  // The newest order under these ids already has a different permanent id, so the ids were reused
  // and the next suffix is given.
  return add(ids.client_id, ids.order_id, ids.perm_id);
}

std::string OrderKeys::key_for_placement(int client_id, int order_id) {
  std::lock_guard lock(mutex_);
  return add(client_id, order_id, 0);
}

std::optional<std::string> OrderKeys::newest(int client_id, int order_id) const {
  std::lock_guard lock(mutex_);
  auto found = by_ids_.find({client_id, order_id});
  if (found == by_ids_.end()) return std::nullopt;
  return found->second.back().key;
}

std::optional<OrderKeys::Named> OrderKeys::named(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return std::nullopt;
  const OrderIds& ids = found->second;
  // Order id 0 is reported as newest without consulting by_ids_.
  if (ids.order_id == 0) return Named{ids, true};
  auto given = by_ids_.find({ids.client_id, ids.order_id});
  const bool newest = given != by_ids_.end() && given->second.back().key == key;
  return Named{ids, newest};
}

const std::shared_ptr<OrderKeys>& process_order_keys() {
  // Initialized once under C++ static initialization rules, so every caller shares the one
  // instance.
  static const std::shared_ptr<OrderKeys> keys = std::make_shared<OrderKeys>();
  return keys;
}

}  // namespace orvantix::ibkr
