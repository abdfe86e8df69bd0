// ListAges: when the newest list of each kind applied for each account was taken.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace orvantix::app {

// The lists whose age the session keeps, each per account.
enum class ListKind { Positions, Orders, Metrics };

// A list reaches the session by more than one road (the stream, a refresh's fetch), so one taken
// earlier may arrive after one taken later. A list taken before one of its kind already applied
// for its account tells of a past the snapshot and the close ledger are beyond, and is dropped,
// so both see the lists in the order they were taken.
// Not thread-safe; GuiState keeps it under `app_state`.
class ListAges {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a list of `kind` for `account_id` taken at `taken_at` may be applied: false when one
  // taken later was applied already. A list of no known age is never held back.
  bool admit(ListKind kind, const std::string& account_id,
             const std::optional<Clock::time_point>& taken_at) const;
  // Notes the age of a list that was applied.
  void applied(ListKind kind, const std::string& account_id,
               const std::optional<Clock::time_point>& taken_at);
  // Forgets every age, for a new session whose lists start afresh.
  void clear() { newest_.clear(); }

 private:
  std::map<std::pair<ListKind, std::string>, Clock::time_point> newest_;  // by kind and account
};

}  // namespace orvantix::app
