// ClosingOrders: the session's orders merged from their reports, the orders on their way, and
// the fills the positions do not show yet.
#include "app/closing_orders.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

// What the ledger counts, and for how long:
// - Every order the session has seen, merged from all its reports: a final status stays final
//   whatever older copy comes later, and the filled quantity only grows.
// - Working orders count what they have left to fill.
// - A sent order counts whole from just before it is sent until its report arrives, until the
//   back end refuses it, or, once answered, for at most the time-out. A report belongs to one
//   send: the one whose answer names it (by order id or request id), else the oldest answered
//   send of its shape (account, symbol, side and size) that names no order. A send that names
//   a report takes it from a send that took it by its shape alone, which then waits for
//   another.
// - A report of an order this session sent is this session's by that match, whatever its
//   dates say against the local clock; only orders of no send are dated (see observe_orders).
// - Fills count until the positions show them (see positions_applied) or for at most the
//   time-out after they were seen.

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

bool same_account(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || a == b;
}

// The first position of `symbol` in the snapshot, 0 when there is none: a position gone flat
// may be listed at 0 or not at all.
double position_of(const core::AppState& snapshot, const std::string& symbol) {
  for (const auto& position : snapshot.positions) {
    if (position.symbol == symbol) return position.quantity.value_or(0);
  }
  return 0;
}

}  // namespace

void ClosingOrders::restart(const std::vector<core::Order>& known, Clock::duration timeout,
                            bool lists_dated_when_asked) {
  lists_dated_when_asked_ = lists_dated_when_asked;
  known_.clear();
  fills_.clear();
  ahead_.clear();
  sent_.clear();
  timeout_ = timeout;
  seen_ = 0;
  for (const auto& order : known) {
    auto key = report_key(order);
    if (!key) continue;
    Known& entry = known_[*key];
    entry.account = order.account.value_or("");
    merge(entry, order);  // its fills are in the positions the session starts with
  }
}

void ClosingOrders::prune(Clock::time_point now) {
  std::erase_if(sent_, [&](const Sent& sent) {
    if (!sent.answered || now - sent.answered_at < timeout_) return false;
    // The order it took by shape stays this session's, and no send may take it over now.
    if (sent.report) {
      if (auto known = known_.find(*sent.report); known != known_.end())
        known->second.claimed_by.reset();
    }
    return true;
  });
  for (auto it = fills_.begin(); it != fills_.end();) {
    std::erase_if(it->second,
                  [&](const UnshownFill& fill) { return now - fill.seen_at >= timeout_; });
    it = it->second.empty() ? fills_.erase(it) : std::next(it);
  }
  std::erase_if(ahead_, [&](const auto& entry) { return now - entry.second.since >= timeout_; });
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
  return known.leg_symbols && std::find(known.leg_symbols->begin(), known.leg_symbols->end(),
                                        symbol) != known.leg_symbols->end();
}

CloseTaken ClosingOrders::taken(const CloseKey& key, Clock::time_point now) {
  prune(now);
  CloseTaken taken;
  for (const auto& sent : sent_) {
    if (!sent.report && sent.key.symbol == key.symbol && sent.key.side == key.side &&
        same_account(sent.key.account_id, key.account_id)) {
      taken.in_flight += sent.amount;
    }
  }
  for (const auto& [report, known] : known_) {
    if (known.side != key.side || !same_account(known.account, key.account_id) ||
        !names_symbol(known, key.symbol)) {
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

std::uint64_t ClosingOrders::add(const CloseKey& key, double amount, Origin origin,
                                 Clock::time_point now) {
  prune(now);
  sent_.push_back(Sent{
      .id = next_id_++, .key = key, .amount = amount, .origin = origin, .counted_at = ++seen_});
  return sent_.back().id;
}

bool ClosingOrders::names(const Sent& sent, const std::string& report, const Known& known) {
  if (!sent.answered) return false;
  if (sent.order_id && (report == *sent.order_id || known.order_id == sent.order_id)) return true;
  return sent.request_id && known.client_order_id == sent.request_id;
}

// A send that names no order takes a report of its shape first seen after it was counted,
// that no send took. A send whose request id the report could show is known by it alone.
bool ClosingOrders::fits_shape(const Sent& sent, const Known& known) {
  if (!sent.answered || sent.order_id || (sent.request_id && known.client_order_id)) return false;
  if (known.sent_by || known.first_seen <= sent.counted_at) return false;
  if (known.side != sent.key.side || !same_account(known.account, sent.key.account_id) ||
      !names_symbol(known, sent.key.symbol)) {
    return false;
  }
  return !known.quantity || same_amount(*known.quantity, sent.amount);
}

ClosingOrders::Sent* ClosingOrders::sender_of(const std::string& report, const Known& known) {
  for (auto& sent : sent_) {
    if (names(sent, report, known)) return &sent;
  }
  for (auto& sent : sent_) {
    if (!sent.report && fits_shape(sent, known)) return &sent;
  }
  return nullptr;
}

// `known` is the report of `sent`. By name the match is sure and the send is done; by shape the
// send keeps it until the time-out, and a send that names it takes it over. The send it is
// taken from looks for another report of its shape.
void ClosingOrders::claim(const std::string& report, Known& known, Sent& sent, bool by_name,
                          Clock::time_point now) {
  std::optional<std::uint64_t> released;
  if (known.claimed_by && *known.claimed_by != sent.id) released = known.claimed_by;
  known.sent_by = sent.origin;
  if (by_name) {
    known.claimed_by.reset();
    const std::uint64_t id = sent.id;
    std::erase_if(sent_, [id](const Sent& s) { return s.id == id; });
  } else {
    known.claimed_by = sent.id;
    sent.report = report;
  }
  // Fills taken for the day's history are this session's after all.
  if (known.uncounted > kCloseTolerance) add_fill(known, std::exchange(known.uncounted, 0.0), now);
  if (!released) return;
  auto other =
      std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.id == *released; });
  if (other == sent_.end()) return;
  other->report.reset();
  match_sent(*other, now);
}

// An answered send's report may have come already: the known order its answer names, else the
// oldest of its shape that no send took.
void ClosingOrders::match_sent(Sent& sent, Clock::time_point now) {
  std::map<std::string, Known>::iterator found = known_.end();
  for (auto it = known_.begin(); it != known_.end(); ++it) {
    if (names(sent, it->first, it->second)) {
      claim(it->first, it->second, sent, true, now);
      return;
    }
    if (fits_shape(sent, it->second) &&
        (found == known_.end() || it->second.first_seen < found->second.first_seen)) {
      found = it;
    }
  }
  if (found != known_.end()) claim(found->first, found->second, sent, false, now);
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
  sent->request_id = answer.request_id;
  match_sent(*sent, now);
}

void ClosingOrders::merge(Known& known, const core::Order& order) {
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
  if (!known.client_order_id) known.client_order_id = order.client_order_id;
  // A report older than the one kept (by the back end's version, where it counts them) tells
  // nothing about the order's size; its status and fills are merged all the same, since a
  // final status and a fill are never undone.
  const bool newer = !known.version || !order.version || *order.version >= *known.version;
  if (newer) {
    if (order.version) known.version = order.version;
    if (order.order_id) known.order_id = order.order_id;
    if (order.quantity) known.quantity = std::abs(*order.quantity);
    known.remaining = order.remaining_quantity
                          ? std::optional(std::max(0.0, *order.remaining_quantity))
                          : std::nullopt;
  }
  known.final = known.final || order_is_over(order);
  const auto filled = reported_fill(order);
  if (filled && *filled > known.filled + kCloseTolerance) known.filled = *filled;
}

// A fill the positions may not show yet. When the positions moved ahead of the fills seen, the
// fills that make up that move, once they are all in, are shown.
void ClosingOrders::add_fill(const Known& known, double amount, Clock::time_point now) {
  if (!known.side) return;
  const PositionId position{known.account, known.symbol};
  const double fill = *known.side == "SELL" ? -amount : amount;
  std::vector<UnshownFill>& fills = fills_[position];
  fills.push_back(UnshownFill{.amount = fill, .seen_at = now, .batch = batches_});
  if (auto ahead = ahead_.find(position); ahead != ahead_.end()) {
    if (erase_shown(fills, ahead->second.amount, std::nullopt)) ahead_.erase(ahead);
  }
  if (fills.empty()) fills_.erase(position);
}

void ClosingOrders::observe_orders(const std::string& account_id,
                                   const std::vector<core::Order>& orders, Clock::time_point now,
                                   WallClock::time_point wall_now) {
  prune(now);
  ++batches_;
  for (const auto& order : orders) {
    auto key = report_key(order);
    if (!key) continue;
    auto [it, first] = known_.try_emplace(*key);
    Known& known = it->second;
    if (first) {
      known.account = order.account.value_or(account_id);
      known.first_seen = ++seen_;
    }
    const double filled_before = known.filled;
    merge(known, order);
    const double added = known.filled - filled_before;
    if (!first) {
      if (added > kCloseTolerance) add_fill(known, added, now);
      continue;
    }
    // The report of a send of this session: by what the send's answer names, else the oldest
    // answered send of its shape.
    if (Sent* sent = sender_of(*key, known))
      claim(*key, known, *sent, names(*sent, *key, known), now);
    if (added <= kCloseTolerance) continue;
    // An order of no send first seen already filled may be one of the day's history, filled
    // long before the positions the session holds; its fills are in them when the back end
    // dates the last one beyond the time-out. Undated, they count as new.
    bool recent = true;
    if (auto filled_at = order.last_fill_time ? order.last_fill_time : order.modified_time) {
      const auto at = WallClock::time_point(std::chrono::milliseconds(*filled_at));
      recent = wall_now - at < timeout_;
    }
    if (known.sent_by || recent) {
      add_fill(known, added, now);
    } else {
      known.uncounted = added;
    }
  }
}

ClosingOrders::PositionMarks ClosingOrders::positions_before(const core::AppState& snapshot) const {
  PositionMarks marks;
  const std::string current = core::current_account_id(snapshot).value_or("");
  auto marked = [&](const std::string& symbol) {
    return std::any_of(marks.begin(), marks.end(),
                       [&](const auto& mark) { return mark.first.second == symbol; });
  };
  auto mark = [&](const PositionId& position) {
    if (same_account(position.first, current) && !marked(position.second)) {
      marks.emplace_back(position, position_of(snapshot, position.second));
    }
  };
  for (const auto& entry : fills_) mark(entry.first);
  for (const auto& entry : ahead_) mark(entry.first);
  for (const auto& position : snapshot.positions) {
    if (position.symbol) mark({current, *position.symbol});
  }
  return marks;
}

// Which fills a new positions list shows. A back end reports fills and positions on separate
// roads (Interactive Brokers polls positions every ten seconds beside its order stream; a
// DXtrade server may send either first, and one batch may list fills out of the order they
// were made), so a list may show some of the fills seen and not others, and fills not reported
// yet. The lists come in the order they were taken (see ListAges), so what a list moved from
// the one before, with what the lists were ahead of the fills already, is made of fills it
// shows: the set of unshown fills that adds up to it is shown, the one that reaches least far
// when several do (see fills_adding_up_to). When no set does, the list shows fills not
// reported yet: nothing is taken as shown, and the move waits for the fills that make it up
// (see add_fill). Either way what is left adds up to what the list does
// not show, and only fills that take the position off are left out of a close, so a close never
// sends more than the list and the fills leave.
void ClosingOrders::positions_applied(const PositionMarks& before, const core::AppState& after,
                                      const std::optional<Clock::time_point>& taken_at,
                                      Clock::time_point now) {
  prune(now);
  // A position the list opens moved from nothing.
  PositionMarks marks = before;
  const std::string current = core::current_account_id(after).value_or("");
  for (const auto& position : after.positions) {
    if (position.symbol && std::none_of(marks.begin(), marks.end(), [&](const auto& mark) {
          return mark.first.second == *position.symbol;
        })) {
      marks.emplace_back(PositionId{current, *position.symbol}, 0.0);
    }
  }
  for (const auto& [position, was] : marks) {
    auto ahead = ahead_.find(position);
    const double unexplained = position_of(after, position.second) - was +
                               (ahead == ahead_.end() ? 0.0 : ahead->second.amount);
    auto it = fills_.find(position);
    std::vector<UnshownFill> none;
    std::vector<UnshownFill>& fills = it == fills_.end() ? none : it->second;
    // A list asked for after a fill was reported shows it; one dated when it arrived may not.
    if (!erase_shown(fills, unexplained, lists_dated_when_asked_ ? taken_at : std::nullopt)) {
      ahead_.insert_or_assign(position, Ahead{.amount = unexplained, .since = now});
      continue;
    }
    if (ahead != ahead_.end()) ahead_.erase(ahead);
    if (it != fills_.end() && fills.empty()) fills_.erase(it);
  }
}

std::vector<std::string> ClosingOrders::working_orders(const CloseKey& key) const {
  std::vector<std::string> keys;
  for (const auto& [report, known] : known_) {
    if (known.side == key.side && same_account(known.account, key.account_id) &&
        names_symbol(known, key.symbol) && left_to_fill(known) > kCloseTolerance) {
      keys.push_back(report);
    }
  }
  return keys;
}

}  // namespace orvantix::app
