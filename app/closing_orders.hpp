// ClosingOrders: what already takes a position off, which a new close of it must leave out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/fill_reconciliation.hpp"
#include "core/app_state.hpp"
#include "core/records.hpp"

namespace orvantix::app {

// Which position a closing order takes off: the account, the symbol, and the order's side
// ("SELL" against a long position, "BUY" against a short one). An empty account is any.
struct CloseKey {
  std::string account_id;
  std::string symbol;
  std::string side;

  auto operator<=>(const CloseKey&) const = default;
};

// What already takes a position off, by what it is.
struct CloseTaken {
  double in_flight = 0;  // counted orders of this session the back end has not reported yet
  double closing = 0;    // reported and working, sent by this session's close commands
  double resting = 0;    // every other working order of that account, symbol and side
  double unshown = 0;    // filled, and not yet shown by the positions

  double total() const { return in_flight + closing + resting + unshown; }
  // True when a close of this session, or a fill, and not only resting orders, is part of it.
  bool closes_on_their_way() const { return in_flight + closing + unshown > kCloseTolerance; }
};

// How the back end answered a counted order: it took it (naming the order's id, or the request
// id it sent the order under, when it knows them), it refused it, or nobody knows (the call was
// lost on its way back).
struct CloseAnswer {
  enum class Kind { Accepted, Refused, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<std::string> order_id;
  std::optional<std::string> request_id;
};

// The close ledger: how much of a position is already being taken off (see CloseTaken), so a
// close sends no more than that leaves. It is derived from the order reports and the positions
// lists the session applied, in the order it applied them; the only thing it keeps beside them
// is the orders this session sent whose report has not come yet. A caller restarts it when a
// session is stored; counts each order with `add` just before sending it and passes the back
// end's answer to `answered`; and hands it every order batch and positions list in the order
// the snapshot applies them, under the same `app_state` lock. What it counts, and for how long,
// is told in closing_orders.cpp.
// Not thread-safe; GuiState keeps it behind its own lock.
class ClosingOrders {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  // Who sent an order: a close command, or "place_order" with an order that closes.
  enum class Origin { Close, Order };

  // The positions of the current account, by account and symbol, as the snapshot had them
  // just before a Positions event was applied.
  using PositionMarks = std::vector<std::pair<std::pair<std::string, std::string>, double>>;

  // Forgets an earlier session. The orders the new one starts with are known from the start:
  // their fills are in the positions already, and no order sent later is one of them.
  // `lists_dated_when_asked`: the back end dates a positions list by when it asked for it (so a
  // list shows every fill reported before that), not by when the list arrived.
  void restart(const std::vector<core::Order>& known, Clock::duration timeout,
               bool lists_dated_when_asked = false);

  // What takes the position of `key` off now.
  CloseTaken taken(const CloseKey& key, Clock::time_point now);

  // Counts an order of `amount` that is about to be sent; the number identifies it to `answered`.
  std::uint64_t add(const CloseKey& key, double amount, Origin origin, Clock::time_point now);

  // The back end's answer to the counted order `id`.
  void answered(std::uint64_t id, const CloseAnswer& answer, Clock::time_point now);

  // An order batch the session applies (or drops) for `account_id`, in the order it applies
  // them. `wall_now` dates the fills of orders first seen already filled that no send of this
  // session claims.
  // REQUIRES: app_state is held, and the batch is applied to the snapshot under that same lock
  // (see apply_session_event).
  void observe_orders(const std::string& account_id, const std::vector<core::Order>& orders,
                      Clock::time_point now, WallClock::time_point wall_now);

  // Call with the snapshot just before a Positions event is applied to it, and hand the result
  // to positions_applied with the snapshot after, when the event changed it.
  // REQUIRES: app_state is held across both, and the snapshots are its value.
  PositionMarks positions_before(const core::AppState& snapshot) const;
  void positions_applied(const PositionMarks& before, const core::AppState& after,
                         const std::optional<Clock::time_point>& taken_at, Clock::time_point now);

  // The working orders counted for `key`, by their report key (chain id, else order id).
  std::vector<std::string> working_orders(const CloseKey& key) const;

 private:
  // A counted order whose report has not come, or came and was taken by its shape alone (a
  // send that names it may take it over until the time-out).
  struct Sent {
    std::uint64_t id = 0;
    CloseKey key;
    double amount = 0;
    Origin origin = Origin::Close;
    bool answered = false;
    std::optional<std::string> order_id;    // named by the answer
    std::optional<std::string> request_id;  // named by the answer
    Clock::time_point answered_at;
    std::uint64_t counted_at = 0;       // only an order first seen after this can be its report
    std::optional<std::string> report;  // the report key of the order it took by shape
  };

  // One order of the session, merged from its reports.
  struct Known {
    std::string account;  // the order's own, else its batch's
    std::string symbol;   // the instrument, else the first leg's
    std::optional<std::vector<std::string>> leg_symbols;
    std::optional<std::string> side;
    std::optional<std::string> order_id;
    std::optional<double> quantity;   // not signed
    std::optional<double> remaining;  // as the newest report gave it
    std::optional<std::int64_t> version;
    double filled = 0;
    std::optional<std::string> client_order_id;
    bool final = false;
    std::optional<Origin> sent_by;
    std::optional<std::uint64_t>
        claimed_by;        // the send that took it by shape, while it may be taken over
    double uncounted = 0;  // filled before it was first seen, taken for the day's history
    std::uint64_t first_seen = 0;
  };

  // How far the positions of one symbol moved beyond the fills seen: fills reported after a
  // list that showed them already. Signed like a fill.
  struct Ahead {
    double amount = 0;
    Clock::time_point since;
  };

  using PositionId = std::pair<std::string, std::string>;  // account, symbol

  void prune(Clock::time_point now);
  static void merge(Known& known, const core::Order& order);
  void add_fill(const Known& known, double amount, Clock::time_point now);
  void claim(const std::string& report, Known& known, Sent& sent, bool by_name,
             Clock::time_point now);
  void match_sent(Sent& sent, Clock::time_point now);
  Sent* sender_of(const std::string& report, const Known& known);
  static bool names(const Sent& sent, const std::string& report, const Known& known);
  static bool fits_shape(const Sent& sent, const Known& known);
  static double left_to_fill(const Known& known);
  static bool names_symbol(const Known& known, const std::string& symbol);

  std::map<std::string, Known> known_;                    // by report key
  std::map<PositionId, std::vector<UnshownFill>> fills_;  // in the order they were seen
  std::map<PositionId, Ahead> ahead_;
  std::vector<Sent> sent_;  // in the order they were counted
  Clock::duration timeout_ = std::chrono::seconds(15);
  bool lists_dated_when_asked_ = false;
  std::uint64_t seen_ = 0;     // moved on for every order first seen and every order counted
  std::uint64_t batches_ = 0;  // moved on for every order batch
  std::uint64_t next_id_ = 1;
};

}  // namespace orvantix::app
