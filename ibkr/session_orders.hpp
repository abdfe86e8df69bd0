// The working orders a session has shown, kept for the open-order lists and the connection that
// follow it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "ibkr/order_keys.hpp"
#include "ibkr/tws/client.hpp"
#include "ibkr/tws/types.hpp"

namespace orvantix::ibkr {

// An order the session showed as working, as last shown, with where it lives at TWS.
struct WorkingOrder {
  OrderIds ids;
  core::Order order;
  std::uint64_t noted = 0;  // the note that last took it (see SessionOrders::notes)
};

// TWS tells an order's news only to the client id that placed it, and lists an order that
// ended no more among the open ones, so an order of another client id, or one that ends while
// the link is down, would stay working on screen, and counted by the close ledger, for good.
// Each connection keeps here the latest record of every working order it showed, of every
// client id, by its key (see OrderKeys); a later open-order list, and the next connect of the
// process, tell from it which of them ended.
class SessionOrders {
 public:
  explicit SessionOrders(int client_id) : client_id_(client_id) {}

  // The client id of the connection: TWS tells it the executions of its own orders only.
  int client_id() const { return client_id_; }

  // Takes the latest record of an order the session showed: kept while it works, dropped
  // once it is final.
  void note(const OrderIds& ids, const core::Order& order);
  // Takes the record of an order as an open-order list asked for at `asked_at` (notes() then)
  // shows it, unless the stream noted the order since: the list is older than that record.
  void note_listed(const OrderIds& ids, const core::Order& order, std::uint64_t asked_at);
  // How many notes were taken so far: an order noted after a list was asked for may be
  // missing from it without having ended.
  std::uint64_t notes() const;

  // The working orders by key.
  std::map<std::string, WorkingOrder> working() const;

 private:
  void note_locked(const OrderIds& ids, const core::Order& order);  // REQUIRES: mutex_ is held

  const int client_id_;
  mutable std::mutex mutex_;
  std::map<std::string, WorkingOrder> working_;  // guarded by mutex_
  // The newest note of every order noted, those dropped as final among them.
  std::map<std::string, std::uint64_t> last_noted_;  // guarded by mutex_
  std::uint64_t notes_ = 0;                          // guarded by mutex_
};

// True for the statuses after which an order does nothing more.
bool ibkr_final_status(const std::optional<std::string>& status);

// The status of an order TWS lists no more and whose executions this connection is not told:
// it works no more, and whether it filled shows in the positions.
inline constexpr const char* kEndedUntold = "COMPLETED";

// The end of each order of `working` that the open-order list no longer holds (`listed`, the
// keys of its orders): TWS lists every working order of every client, so each of them ended.
// An order of `client_id` ends as its executions of the day tell (`executions`): filled when
// they cover its quantity, else cancelled with what they filled; without them (they could not
// be had) it is not judged. An order of another client id (another program, or this program
// under an earlier client id), whose executions TWS tells only to that client, ends as
// kEndedUntold with the fills last shown.
std::vector<core::Order> ibkr_orders_no_longer_listed(
    const std::vector<WorkingOrder>& working, const std::set<std::string>& listed, int client_id,
    const std::optional<std::vector<tws::Execution>>& executions);

// The orders of the open-order list `items`, asked for at `asked_at` (session.notes() then) and
// keyed by `keys`, then the end of each order of `before` that the list no longer holds, as
// ibkr_orders_no_longer_listed tells it. Every order of the list and every end goes into
// `session`, and so does an order of `before` whose end cannot be told, so a later list judges
// it; but none the stream noted since the list was asked for. `executions` is called only when an
// order of `session.client_id()` needs them, and gives none when they could not be had.
std::vector<core::Order> ibkr_listed_orders_and_ends(
    const std::vector<tws::OpenOrderItem>& items, OrderKeys& keys,
    const std::vector<WorkingOrder>& before, SessionOrders& session, std::uint64_t asked_at,
    const std::function<std::optional<std::vector<tws::Execution>>()>& executions);

}  // namespace orvantix::ibkr
