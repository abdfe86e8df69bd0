// ClosingOrders: the session's orders merged from their reports, the orders on their way, and
// the fills the positions do not show yet.
#include "app/closing_orders.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/json_text.hpp"

namespace orvantix::app {
namespace {

// Whether an order fills no more: the broker marks it final, or its status is one of those the
// page dims.
bool order_is_over(const core::Order& order) {
  if (order.final_status == true) return true;
  return order.status && core::is_final_status(*order.status);
}

// The order's identity across its reports: the chain id (kept through a modification), else
// the order id.
std::optional<std::string> report_key(const core::Order& order) {
  if (order.order_chain_id) return order.order_chain_id;
  return order.order_id;
}

// "BUY" or "SELL"; DXtrade marks a sell by a negative quantity.
std::optional<std::string> order_side(const core::Order& order) {
  if (order.side) return order.side;
  if (order.quantity) return std::string(*order.quantity < 0 ? "SELL" : "BUY");
  return std::nullopt;
}

// What a report says was filled: its filled quantity, or all of it when it says "FILLED" alone.
std::optional<double> reported_fill(const core::Order& order) {
  if (order.filled_quantity) return std::abs(*order.filled_quantity);
  if (order.status == "FILLED" && order.quantity) return std::abs(*order.quantity);
  return std::nullopt;
}

bool same_account(const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; }

bool same_amount(double a, double b) { return std::abs(a - b) <= kCloseTolerance * std::max(1.0, std::abs(b)); }

// The first position of `symbol` in the snapshot, 0 when there is none: a position gone flat
// may be listed at 0 or not at all.
double position_of(const core::AppState& snapshot, const std::string& symbol) {
  for (const auto& position : snapshot.positions) {
    if (position.symbol == symbol) return position.quantity.value_or(0);
  }
  return 0;
}

}  // namespace

std::optional<std::string> answered_order_id(std::string_view answer) {
  constexpr std::string_view kIbPrefix = "Order ";
  constexpr std::string_view kIbSuffix = " submitted";
  if (answer.starts_with(kIbPrefix) && answer.ends_with(kIbSuffix) &&
      answer.size() > kIbPrefix.size() + kIbSuffix.size()) {
    std::string_view id = answer.substr(kIbPrefix.size(), answer.size() - kIbPrefix.size() - kIbSuffix.size());
    if (std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::string(id);
    }
    return std::nullopt;
  }
  auto parsed = core::parse_json_text(answer, core::RepeatedKey::KeepLast);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("orderId");
  if (id == parsed->end()) return std::nullopt;
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  return std::nullopt;
}

void ClosingOrders::restart(const std::vector<core::Order>& known, Clock::duration timeout) {
  known_.clear();
  fills_.clear();
  sent_.clear();
  timeout_ = timeout;
  seen_ = 0;
  for (const auto& order : known) {
    auto key = report_key(order);
    if (!key) continue;
    Known& entry = known_[*key];
    entry.account = order.account.value_or("");
    merge(entry, order, Clock::time_point{}, false);
  }
}

void ClosingOrders::prune(Clock::time_point now) {
  std::erase_if(sent_, [&](const Sent& sent) { return sent.answered && now - sent.answered_at >= timeout_; });
  for (auto it = fills_.begin(); it != fills_.end();) {
    std::erase_if(it->second, [&](const Fill& fill) { return now - fill.seen_at >= timeout_; });
    it = it->second.empty() ? fills_.erase(it) : std::next(it);
  }
}

double ClosingOrders::left_to_fill(const Known& known) {
  if (known.final) return 0;
  double left = std::numeric_limits<double>::infinity();
  if (known.quantity) left = *known.quantity - known.filled;
  if (known.remaining) left = std::min(left, *known.remaining);
  return std::isfinite(left) ? std::max(0.0, left) : 0;
}

bool ClosingOrders::names_symbol(const Known& known, const std::string& symbol) {
  if (known.symbol == symbol) return true;
  return known.leg_symbols && std::find(known.leg_symbols->begin(), known.leg_symbols->end(), symbol) !=
                                  known.leg_symbols->end();
}

CloseTaken ClosingOrders::taken(const CloseKey& key, Clock::time_point now) {
  prune(now);
  CloseTaken taken;
  for (const auto& sent : sent_) {
    if (sent.key.symbol == key.symbol && sent.key.side == key.side && same_account(sent.key.account_id, key.account_id)) {
      taken.in_flight += sent.amount;
    }
  }
  for (const auto& [report, known] : known_) {
    if (known.side != key.side || !same_account(known.account, key.account_id) || !names_symbol(known, key.symbol)) {
      continue;
    }
    (known.sent_by == Origin::Close ? taken.closing : taken.resting) += left_to_fill(known);
  }
  // Only fills that take the position off are left out; one that adds to it and is not shown
  // yet leaves a little open, which a later close takes.
  const double sign = key.side == "SELL" ? -1 : 1;
  for (const auto& [position, fills] : fills_) {
    if (position.second != key.symbol || !same_account(position.first, key.account_id)) continue;
    for (const auto& fill : fills) {
      if (fill.amount * sign > 0) taken.unshown += std::abs(fill.amount);
    }
  }
  return taken;
}

std::uint64_t ClosingOrders::add(const CloseKey& key, double amount, Origin origin, Clock::time_point now) {
  prune(now);
  sent_.push_back(Sent{.id = next_id_++, .key = key, .amount = amount, .origin = origin, .counted_at = ++seen_});
  return sent_.back().id;
}

// An answered order's report may have come while it was being sent: the known order its answer
// names, else the oldest one of its shape first seen since it was counted that no other order
// took.
bool ClosingOrders::claim_known_for(const Sent& sent) {
  Known* found = nullptr;
  for (auto& [report, known] : known_) {
    if (sent.order_id) {
      if (report == *sent.order_id || known.order_id == sent.order_id) {
        found = &known;
        break;
      }
      continue;
    }
    if (known.sent_by || known.first_seen <= sent.counted_at) continue;
    if (known.side != sent.key.side || !same_account(known.account, sent.key.account_id) ||
        !names_symbol(known, sent.key.symbol)) {
      continue;
    }
    if (known.quantity && !same_amount(*known.quantity, sent.amount)) continue;
    if (!found || known.first_seen < found->first_seen) found = &known;
  }
  if (!found) return false;
  found->sent_by = sent.origin;
  return true;
}

void ClosingOrders::answered(std::uint64_t id, const CloseAnswer& answer, Clock::time_point now) {
  auto sent = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.id == id; });
  if (sent == sent_.end() || sent->answered) return;
  if (answer.kind == CloseAnswer::Kind::Refused) {
    // The back end's word that it took nothing; a report of the order, if one came, speaks
    // for itself among the known orders.
    sent_.erase(sent);
    return;
  }
  sent->answered = true;
  sent->answered_at = now;
  sent->order_id = answer.order_id;
  if (claim_known_for(*sent)) sent_.erase(sent);
}

void ClosingOrders::merge(Known& known, const core::Order& order, Clock::time_point now, bool count_fills) {
  if (!known.side) known.side = order_side(order);
  if (known.symbol.empty()) {
    if (order.instrument) {
      known.symbol = *order.instrument;
    } else if (order.legs && !order.legs->empty() && order.legs->front().instrument) {
      known.symbol = *order.legs->front().instrument;
    }
  }
  if (order.legs && !known.leg_symbols) {
    known.leg_symbols.emplace();
    for (const auto& leg : *order.legs) {
      if (leg.instrument) known.leg_symbols->push_back(*leg.instrument);
    }
  }
  // A report older than the one kept (by the back end's version, where it counts them) tells
  // nothing about the order's size; its status and fills are merged all the same, since a
  // final status and a fill are never undone.
  const bool newer = !known.version || !order.version || *order.version >= *known.version;
  if (newer) {
    if (order.version) known.version = order.version;
    if (order.order_id) known.order_id = order.order_id;
    if (order.quantity) known.quantity = std::abs(*order.quantity);
    known.remaining = order.remaining_quantity ? std::optional(std::max(0.0, *order.remaining_quantity))
                                               : std::nullopt;
  }
  known.final = known.final || order_is_over(order);
  const auto filled = reported_fill(order);
  if (!filled || *filled <= known.filled + kCloseTolerance) return;
  if (count_fills && known.side) {
    const double added = *filled - known.filled;
    fills_[{known.account, known.symbol}].push_back(
        Fill{.amount = *known.side == "SELL" ? -added : added, .seen_at = now});
  }
  known.filled = *filled;
}

void ClosingOrders::observe_orders(const std::string& account_id, const std::vector<core::Order>& orders,
                                   Clock::time_point now, WallClock::time_point wall_now) {
  prune(now);
  for (const auto& order : orders) {
    auto key = report_key(order);
    if (!key) continue;
    auto [it, first] = known_.try_emplace(*key);
    Known& known = it->second;
    if (!first) {
      merge(known, order, now, true);
      continue;
    }
    known.account = order.account.value_or(account_id);
    known.first_seen = ++seen_;
    // An order first seen already filled may be one of the day's history, filled long before
    // the positions the session holds; its fills are in them when the back end dates the last
    // one beyond the time-out. Undated, they count as new.
    bool recent = true;
    if (auto filled_at = order.last_fill_time ? order.last_fill_time : order.modified_time) {
      const auto at = WallClock::time_point(std::chrono::milliseconds(*filled_at));
      recent = wall_now - at < timeout_;
    }
    merge(known, order, now, recent);

    // The report of a counted order that has its answer already: by the id the answer named,
    // else the oldest of its shape.
    auto sent = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) {
      if (!s.answered) return false;
      if (s.order_id) return *s.order_id == *key || known.order_id == s.order_id;
      if (known.side != s.key.side || !same_account(known.account, s.key.account_id) ||
          !names_symbol(known, s.key.symbol)) {
        return false;
      }
      return !known.quantity || same_amount(*known.quantity, s.amount);
    });
    if (sent != sent_.end()) {
      known.sent_by = sent->origin;
      sent_.erase(sent);
    }
  }
}

ClosingOrders::PositionMarks ClosingOrders::positions_before(const core::AppState& snapshot) const {
  PositionMarks marks;
  const std::string current = core::current_account_id(snapshot).value_or("");
  for (const auto& [position, fills] : fills_) {
    if (same_account(position.first, current)) marks.emplace_back(position, position_of(snapshot, position.second));
  }
  return marks;
}

// Which fills a new positions list shows. A back end reports fills and positions on separate
// roads (Interactive Brokers polls positions every ten seconds beside its order stream; a
// DXtrade server may send either first), so a list that arrives after a fill may have been
// taken before it, and one that arrives before a fill's report may show it already. What holds
// is that each list shows the fills up to some point in the order the back end made them, and
// that the lists come in the order they were taken. So a list that moved the position by D
// from the one before shows the fills seen so far up to the end of some unbroken run of them
// that adds up to D (the run may start after fills the earlier list showed already). Of the
// runs that fit, the one that ends first is taken: any other would leave fewer fills counted,
// and a fill counted while the position shows it leaves a little open, while one left out
// while the position does not show it sends too much. When no run fits (a fill the session
// never saw, or a list that put the position back), nothing is taken as shown, and the fills
// count until the time-out.
void ClosingOrders::positions_applied(const PositionMarks& before, const core::AppState& after,
                                      Clock::time_point now) {
  prune(now);
  for (const auto& [position, was] : before) {
    auto it = fills_.find(position);
    if (it == fills_.end()) continue;
    std::vector<Fill>& fills = it->second;
    const double moved = position_of(after, position.second) - was;
    if (std::abs(moved) <= kCloseTolerance) continue;
    std::vector<double> sums{0};
    for (const auto& fill : fills) sums.push_back(sums.back() + fill.amount);
    std::size_t shown = 0;
    for (std::size_t end = 1; end < sums.size() && shown == 0; ++end) {
      for (std::size_t start = 0; start < end; ++start) {
        if (same_amount(sums[end] - sums[start], moved)) {
          shown = end;
          break;
        }
      }
    }
    fills.erase(fills.begin(), fills.begin() + static_cast<std::ptrdiff_t>(shown));
    if (fills.empty()) fills_.erase(it);
  }
}

std::vector<std::string> ClosingOrders::working_orders(const CloseKey& key) const {
  std::vector<std::string> keys;
  for (const auto& [report, known] : known_) {
    if (known.side == key.side && same_account(known.account, key.account_id) && names_symbol(known, key.symbol) &&
        left_to_fill(known) > kCloseTolerance) {
      keys.push_back(report);
    }
  }
  return keys;
}

}  // namespace orvantix::app
