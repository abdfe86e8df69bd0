// Tests of the keys IB orders go by: one per order for the run, across resets of the order ids.
#include "ibkr/order_keys.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

namespace orvantix::ibkr {
namespace {

// One OrderKeys is shared by all ten steps, so each expected key depends on the steps before it.
// The second placement under 2001:5 gets "2001:5#2" because "2001:5" already holds permanent id
// 9005. Later, 9205 gets "#3" because neither earlier key holds it.
TEST(IbkrOrderKeys, OneKeyPerOrderWhateverItsIdsWentByBefore) {
  OrderKeys keys;
  struct Step {
    const char* name;
    bool placement;
    OrderIds ids;
    const char* key;
  } steps[] = {
      {"our placement", true, {2001, 5, 0}, "2001:5"},
      {"its first report brings the permanent id", false, {2001, 5, 9005}, "2001:5"},
      {"a status without one", false, {2001, 5, 0}, "2001:5"},
      {"another program's order 5", false, {7, 5, 7005}, "7:5"},
      {"after a reset, a placement under id 5 again", true, {2001, 5, 0}, "2001:5#2"},
      {"the new order's report", false, {2001, 5, 9105}, "2001:5#2"},
      {"a late report of the old order", false, {2001, 5, 9005}, "2001:5"},
      {"an order of id 5 placed elsewhere under our id", false, {2001, 5, 9205}, "2001:5#3"},
      {"an order entered in TWS", false, {0, 0, 4001}, "perm:4001"},
      {"another entered in TWS", false, {2001, 0, 4002}, "perm:4002"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Placements pass only the client and order id. Every other step passes the full ids,
    // permanent id included, to key_of.
    EXPECT_EQ(step.placement ? keys.key_for_placement(step.ids.client_id, step.ids.order_id)
                             : keys.key_of(step.ids),
              step.key);
  }
  // newest for 2001:5 is the last suffix handed out, "#3". A pair that never got a key gives
  // nullopt.
  EXPECT_EQ(keys.newest(2001, 5), "2001:5#3");
  EXPECT_EQ(keys.newest(2001, 6), std::nullopt);

  // named maps a key back to the ids it holds and says whether it is still the newest key of its
  // pair. "2001:5" keeps 9005 but lost that place once "#2" and "#3" existed. A bare "5" or a
  // never-issued "2001:6" names nothing.
  struct Named {
    const char* key;
    std::optional<OrderIds> ids;
    bool newest;
  } named[] = {
      {"2001:5", OrderIds{2001, 5, 9005}, false},
      {"2001:5#3", OrderIds{2001, 5, 9205}, true},
      {"7:5", OrderIds{7, 5, 7005}, true},
      {"perm:4001", OrderIds{0, 0, 4001}, true},
      {"5", std::nullopt, false},
      {"2001:6", std::nullopt, false},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.key);
    auto got = keys.named(n.key);
    // This is an ASSERT because the lines below dereference both got and n.ids.
    ASSERT_EQ(got.has_value(), n.ids.has_value());
    if (!got) continue;
    EXPECT_EQ(got->ids, *n.ids);
    EXPECT_EQ(got->newest, n.newest);
  }
}

// Whatever order placements and reports come in, one permanent id always gets one key, and
// no key ever names two permanent ids.
TEST(IbkrOrderKeys, RandomSequencesNeverShareAKey) {
  // The fixed seed makes every run repeat exactly. Two clients and three ids make repeated id
  // pairs common within 40 steps.
  std::mt19937 random(54);
  for (int run = 0; run < 200; ++run) {
    OrderKeys keys;
    std::map<std::int64_t, std::string> key_of_perm;
    std::map<std::string, std::int64_t> perm_of_key;
    std::int64_t next_perm = 1;
    for (int step = 0; step < 40; ++step) {
      const int client = 1 + static_cast<int>(random() % 2);
      const int id = 1 + static_cast<int>(random() % 3);
      std::string key;
      std::int64_t perm = 0;
      switch (random() % 4) {
        // A placement carries no permanent id, so there is nothing to record against the maps.
        case 0: keys.key_for_placement(client, id); continue;
        case 1: perm = next_perm++; break;  // a new order under these ids
        case 2:                             // a report of an order seen before, if any
          if (key_of_perm.empty()) continue;
          // This picks one permanent id already given a key. The map's sorted order makes the pick
          // depend only on the seed.
          perm = std::next(key_of_perm.begin(), static_cast<long>(random() % key_of_perm.size()))
                     ->first;
          {
            // The key goes back to ids through named, and those ids go back through key_of. A late
            // report of an older order must land on the same key it got first.
            auto ids = keys.named(key_of_perm[perm]);
            ASSERT_TRUE(ids);
            key = keys.key_of(ids->ids);
          }
          EXPECT_EQ(key, key_of_perm[perm]);
          continue;
        // A status with permanent id 0 may take whatever key applies, and its result is not
        // checked.
        default: (void)keys.key_of({client, id, 0}); continue;
      }
      key = keys.key_of({client, id, perm});
      // Each fresh permanent id must receive a key that no earlier permanent id holds.
      ASSERT_FALSE(perm_of_key.contains(key)) << key << " given to two orders";
      key_of_perm[perm] = key;
      perm_of_key[key] = perm;
    }
  }
}

}  // namespace
}  // namespace orvantix::ibkr
