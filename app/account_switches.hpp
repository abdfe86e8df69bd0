// AccountSwitches: the account switches under way and begun, kept inside the snapshot's lock.
#pragma once

#include <cstdint>
#include <optional>

#include "app/guarded.hpp"
#include "core/app_state.hpp"

namespace orvantix::app {

// The handle of a held `app_state` lock. A function that takes one needs that lock held, and
// its callers cannot forget to take it.
using SnapshotLock = Guarded<std::optional<core::AppState>>::Locked;

// While a switch is under way the back end may already answer for the new account although the
// snapshot still shows the old one. A refresh notes the switches beside the current account
// before it fetches, and applies its lists only when no switch was under way then and none has
// begun since, so lists fetched for one account never land under another.
// Every member takes the handle of the held `app_state` lock, which guards the counts.
class AccountSwitches {
 public:
  // What a refresh notes before it fetches.
  struct Mark {
    std::uint64_t begun = 0;
    bool under_way = false;
  };

  // REQUIRES: app_state is held.
  Mark mark(const SnapshotLock& /*held*/) const { return Mark{begun_, under_way_ > 0}; }

  // True when no switch was under way at `mark` and none has begun since.
  // REQUIRES: app_state is held.
  bool none_since(const Mark& mark, const SnapshotLock& /*held*/) const {
    return !mark.under_way && begun_ == mark.begun;
  }

  // A switch goes to the back end.
  // REQUIRES: app_state is held.
  void begin(const SnapshotLock& /*held*/) {
    ++under_way_;
    ++begun_;
  }

  // A switch begun with `begin` has its answer, whatever it was.
  // REQUIRES: app_state is held.
  void end(const SnapshotLock& /*held*/) { --under_way_; }

 private:
  int under_way_ = 0;        // guarded by app_state
  std::uint64_t begun_ = 0;  // guarded by app_state
};

}  // namespace orvantix::app
