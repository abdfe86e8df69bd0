// The age of the newest list applied per kind and account, which holds older lists back.
#include "app/list_ages.hpp"

#include <gtest/gtest.h>

namespace orvantix::app {
namespace {

using namespace std::chrono_literals;
using Clock = ListAges::Clock;
// A base instant well past the clock's epoch, so the offsets below are plain positive durations;
// the cases compare times only relative to it.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

struct List {
  ListKind kind = ListKind::Positions;
  std::string account = "A1";
  std::optional<Clock::time_point> taken_at;
};

TEST(ListAges, AListTakenBeforeOneAppliedIsHeldBack) {
  struct Case {
    const char* name;
    std::vector<List> applied;
    List next;
    bool admitted;
  };
  // In the last case the ages t0+10s and then t0+5s are applied, and the later, older one does not
  // lower the recorded age. t0+7s is older than t0+10s, so that list is held back.
  const Case cases[] = {
      {"nothing applied yet", {}, {.taken_at = t0}, true},
      {"taken before the one applied", {{.taken_at = t0 + 5s}}, {.taken_at = t0}, false},
      {"taken with the one applied", {{.taken_at = t0}}, {.taken_at = t0}, true},
      {"taken after the one applied", {{.taken_at = t0}}, {.taken_at = t0 + 1s}, true},
      {"of another kind",
       {{.kind = ListKind::Orders, .taken_at = t0 + 5s}},
       {.kind = ListKind::Metrics, .taken_at = t0},
       true},
      {"of another account", {{.account = "A2", .taken_at = t0 + 5s}}, {.taken_at = t0}, true},
      {"of no known age", {{.taken_at = t0 + 5s}}, {.taken_at = std::nullopt}, true},
      {"after a list of no known age", {{.taken_at = std::nullopt}}, {.taken_at = t0}, true},
      {"an older list applied after a newer one leaves the newer age",
       {{.taken_at = t0 + 10s}, {.taken_at = t0 + 5s}},
       {.taken_at = t0 + 7s},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ListAges for each case, so ages applied in one case cannot hold back a list in the
    // next.
    ListAges ages;
    for (const auto& list : c.applied) ages.applied(list.kind, list.account, list.taken_at);
    EXPECT_EQ(ages.admit(c.next.kind, c.next.account, c.next.taken_at), c.admitted);
  }
}

TEST(ListAges, ClearedForANewSession) {
  ListAges ages;
  ages.applied(ListKind::Orders, "A1", t0 + 10s);
  // clear() forgets the t0+10s age for Orders and A1, so a list taken at t0, which would otherwise
  // be held back, is admitted.
  ages.clear();
  EXPECT_TRUE(ages.admit(ListKind::Orders, "A1", t0));
}

}  // namespace
}  // namespace orvantix::app
