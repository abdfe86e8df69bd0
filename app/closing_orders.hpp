// ClosingOrders: this session's closing orders on their way or still working, which a new close
// of the same position must leave out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/records.hpp"

namespace orvantix::app {

// Amounts within this of zero are nothing: what is left of a position after floating-point sums.
inline constexpr double kCloseTolerance = 1e-9;

// Which position a closing order takes off: the account, the symbol, and the order's side
// ("SELL" against a long position, "BUY" against a short one).
struct CloseKey {
  std::string account_id;
  std::string symbol;
  std::string side;

  auto operator<=>(const CloseKey&) const = default;
};

// A closing order is counted from just before it is sent:
// - sent, not yet reported: its whole amount, until the back end refuses it, until an order
//   batch reports it (a new order of that account, symbol, side and size), or, once the back
//   end accepted it, for at most the time-out;
// - reported and working: what it has left to fill;
// - filled: its fills, until the position shows them (the position has shrunk by them since
//   the first of the position's closes was counted) or for at most the time-out after the
//   last fill, for a back end that reports fills before positions.
// An order is never counted twice: once reported, only the report speaks for it.
// Not thread-safe; GuiState keeps it behind its own lock.
class ClosingOrders {
 public:
  using Clock = std::chrono::steady_clock;

  // Forgets an earlier session's orders. The orders the new session starts with are never
  // taken for a new close's order.
  void restart(const std::vector<core::Order>& known);

  // How much of a position of size `position` (not signed) this session's closing orders of
  // `key` will still take off, as counted above.
  double on_its_way(const CloseKey& key, double position, Clock::time_point now, Clock::duration timeout);

  // Counts a closing order of `amount` that is about to be sent; the number identifies it to
  // `answered`. `position` is the position's size as the sender saw it.
  std::uint64_t add(const CloseKey& key, double amount, double position, Clock::time_point now);

  // The back end's answer to the order `id`: refused, it is no longer counted (unless a batch
  // already reported it); accepted, its time-out starts.
  void answered(std::uint64_t id, bool accepted, Clock::time_point now);

  // An order batch of the session for `account_id`: reports new orders and their progress.
  void observe(const std::string& account_id, const std::vector<core::Order>& orders, Clock::time_point now);

 private:
  enum class Phase { Sending, Unreported, Reported };

  struct Entry {
    std::uint64_t id = 0;
    CloseKey key;
    double amount = 0;
    Phase phase = Phase::Sending;
    Clock::time_point accepted_at;
    std::optional<std::string> order_key;  // once reported
    bool working = true;
    double remaining = 0;
    double filled = 0;
  };

  // The closes of one position counted since it was last clear of them.
  struct Group {
    double base = 0;    // the position's size when the first of them was counted
    double filled = 0;  // what all of them have filled since
    std::optional<Clock::time_point> last_fill;
  };

  void prune(Clock::time_point now, Clock::duration timeout);
  Entry* waiting_for(const std::string& account_id, const core::Order& order);
  void update(Entry& entry, const core::Order& order, Clock::time_point now);

  std::vector<Entry> entries_;  // in the order they were counted
  std::map<CloseKey, Group> groups_;
  std::unordered_set<std::string> known_orders_;
  std::uint64_t next_id_ = 1;
};

}  // namespace orvantix::app
