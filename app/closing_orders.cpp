// ClosingOrders: counting this session's closing orders from their send to their last fill.
#include "app/closing_orders.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace orvantix::app {
namespace {

// The statuses after which an order fills no more; the page dims the same ones.
bool order_is_over(const core::Order& order) {
  if (order.final_status == true) return true;
  static constexpr std::array<std::string_view, 6> kFinal = {"FILLED",   "COMPLETED", "CANCELLED",
                                                              "CANCELED", "REJECTED",  "EXPIRED"};
  return order.status && std::find(kFinal.begin(), kFinal.end(), *order.status) != kFinal.end();
}

// The order's identity across its reports: the chain id (kept through a modification), else
// the order id.
std::optional<std::string> report_key(const core::Order& order) {
  if (order.order_chain_id) return order.order_chain_id;
  return order.order_id;
}

bool order_names_symbol(const core::Order& order, const std::string& symbol) {
  if (order.instrument == symbol) return true;
  if (!order.legs) return false;
  return std::any_of(order.legs->begin(), order.legs->end(),
                     [&](const core::OrderLeg& leg) { return leg.instrument == symbol; });
}

// "BUY" or "SELL"; DXtrade marks a sell by a negative quantity.
std::optional<std::string> order_side(const core::Order& order) {
  if (order.side) return order.side;
  if (order.quantity) return std::string(*order.quantity < 0 ? "SELL" : "BUY");
  return std::nullopt;
}

bool same_amount(double a, double b) { return std::abs(a - b) <= kCloseTolerance * std::max(1.0, std::abs(b)); }

}  // namespace

void ClosingOrders::restart(const std::vector<core::Order>& known) {
  entries_.clear();
  groups_.clear();
  known_orders_.clear();
  for (const auto& order : known) {
    if (auto key = report_key(order)) known_orders_.insert(std::move(*key));
  }
}

void ClosingOrders::prune(Clock::time_point now, Clock::duration timeout) {
  std::erase_if(entries_, [&](const Entry& entry) {
    if (entry.phase == Phase::Reported) return !entry.working;
    return entry.phase == Phase::Unreported && now - entry.accepted_at >= timeout;
  });
}

double ClosingOrders::on_its_way(const CloseKey& key, double position, Clock::time_point now,
                                 Clock::duration timeout) {
  prune(now, timeout);
  auto group = groups_.find(key);
  if (group == groups_.end()) return 0;

  bool counted = false;
  double pending = 0;
  for (const auto& entry : entries_) {
    if (entry.key != key) continue;
    counted = true;
    pending += entry.phase == Phase::Reported ? entry.remaining : entry.amount;
  }
  // Fills the position does not show yet: it has shrunk by less than they took off.
  double unshown = 0;
  const Group& g = group->second;
  if (g.last_fill && now - *g.last_fill < timeout) {
    const double shrunk = std::max(0.0, g.base - std::abs(position));
    unshown = std::max(0.0, g.filled - shrunk);
  }
  if (!counted && unshown <= kCloseTolerance) {
    // Clear: the next close starts from the position as it then stands.
    groups_.erase(group);
    return 0;
  }
  return pending + unshown;
}

std::uint64_t ClosingOrders::add(const CloseKey& key, double amount, double position, Clock::time_point now) {
  groups_.try_emplace(key, Group{.base = std::abs(position)});
  Entry entry{.id = next_id_++, .key = key, .amount = amount, .accepted_at = now, .remaining = amount};
  entries_.push_back(std::move(entry));
  return entries_.back().id;
}

void ClosingOrders::answered(std::uint64_t id, bool accepted, Clock::time_point now) {
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (entry == entries_.end() || entry->phase != Phase::Sending) return;
  if (!accepted) {
    entries_.erase(entry);
    return;
  }
  entry->phase = Phase::Unreported;
  entry->accepted_at = now;
}

ClosingOrders::Entry* ClosingOrders::waiting_for(const std::string& account_id, const core::Order& order) {
  const auto side = order_side(order);
  if (!side) return nullptr;
  for (auto& entry : entries_) {
    if (entry.phase == Phase::Reported || entry.key.side != *side) continue;
    const bool same_account = entry.key.account_id.empty() || account_id.empty() ||
                              entry.key.account_id == account_id || order.account == entry.key.account_id;
    if (!same_account || !order_names_symbol(order, entry.key.symbol)) continue;
    if (order.quantity && !same_amount(std::abs(*order.quantity), entry.amount)) continue;
    return &entry;
  }
  return nullptr;
}

void ClosingOrders::update(Entry& entry, const core::Order& order, Clock::time_point now) {
  const bool over = order_is_over(order);
  const double size = order.quantity ? std::abs(*order.quantity) : entry.amount;
  double filled = entry.filled;
  if (order.filled_quantity) {
    filled = std::abs(*order.filled_quantity);
  } else if (order.status == "FILLED") {
    filled = size;
  }
  if (filled > entry.filled) {
    Group& group = groups_[entry.key];
    group.filled += filled - entry.filled;
    group.last_fill = now;
    entry.filled = filled;
  }
  entry.working = !over;
  entry.remaining = order.remaining_quantity ? std::max(0.0, *order.remaining_quantity)
                                             : std::max(0.0, size - entry.filled);
}

void ClosingOrders::observe(const std::string& account_id, const std::vector<core::Order>& orders,
                            Clock::time_point now) {
  for (const auto& order : orders) {
    auto key = report_key(order);
    if (!key) continue;
    auto reported = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.order_key == key; });
    if (reported != entries_.end()) {
      update(*reported, order, now);
      continue;
    }
    // Only an order never seen before can be one a close sent: the oldest close still waiting
    // that it fits takes it.
    if (!known_orders_.insert(*key).second) continue;
    if (Entry* entry = waiting_for(account_id, order)) {
      entry->phase = Phase::Reported;
      entry->order_key = std::move(*key);
      update(*entry, order, now);
    }
  }
}

}  // namespace orvantix::app
