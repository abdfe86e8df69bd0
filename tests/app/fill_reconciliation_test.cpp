// Which unshown fills a positions list shows: the set that adds up to its move and reaches
// least far, batch by batch.
#include "app/fill_reconciliation.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace orvantix::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fill's amount and the batch that brought it.
using Seen = std::pair<double, std::uint64_t>;

// Builds `count` identical fills of one batch, which lets a case fill a batch exactly up to
// kMostFillsWeighed or one past it.
std::vector<Seen> repeated(std::size_t count, double amount, std::uint64_t batch) {
  return std::vector<Seen>(count, Seen{amount, batch});
}

// Takes `a` by value so it can be appended to and returned while the caller's list stays as it
// was.
std::vector<Seen> joined(std::vector<Seen> a, const std::vector<Seen>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A mask written as text: 'x' for a fill shown, '.' for one left counted.
std::string drawn(const std::vector<bool>& mask) {
  std::string out;
  for (bool shown : mask) out += shown ? 'x' : '.';
  return out;
}

// A run of `count` shown marks, to spell the expected mask of a batch as long as
// kMostFillsWeighed.
std::string xs(std::size_t count) { return std::string(count, 'x'); }

TEST(FillsAddingUpTo, TheSetThatReachesLeastFar) {
  struct Case {
    const char* name;
    std::vector<Seen> fills;
    double total;
    // How many fills at the front of the list every answer must include; the cases expect no
    // answer when no set that adds up holds them all.
    std::size_t shown_for_sure;
    std::optional<std::string> shown;  // none: no set adds up
  };
  // Each case names its expected mask. In the third, -5 and -5 of batch 1 plus the -4 of batch 2
  // make -14 as "xx.x.". The -9, -4 and -1 of batch 2 alone also make -14, but that set would pass
  // over the earlier batch, so it is not the answer.
  const Case cases[] = {
      {"several sets of one batch add up: the fewest fills",
       {{-10, 1}, {-20, 1}, {-30, 1}},
       -30,
       0,
       "..x"},
      {"whole earlier batches come before fewer fills of a later one",
       {{-4, 1}, {-4, 1}, {-4, 1}, {-12, 2}},
       -12,
       0,
       "xxx."},
      {"whole earlier batches and part of the next, never a later fill before an earlier batch",
       {{-5, 1}, {-5, 1}, {-9, 2}, {-4, 2}, {-1, 2}},
       -14,
       0,
       "xx.x."},
      {"the fills shown for sure are in the set", {{-10, 1}, {-20, 1}, {-30, 1}}, -30, 2, "xx."},
      {"no set holds the fills shown for sure", {{-10, 1}, {-20, 2}}, -10, 2, std::nullopt},
      {"no set adds up", {{-10, 1}, {-20, 1}}, -25, 0, std::nullopt},
      {"a list that did not move shows nothing", {{-10, 1}}, 0, 0, "."},
      {"a fill that adds beside one that takes off", {{-10, 1}, {4, 1}}, -6, 0, "xx"},
      {"floating-point sums within the tolerance", {{0.1, 1}, {0.2, 1}}, 0.3, 0, "xx"},
      {"a sum off by more than the tolerance", {{0.1, 1}, {0.2, 1}}, 0.3001, 0, std::nullopt},
      {"a fill past the ones weighed in its batch is never picked",
       joined(repeated(kMostFillsWeighed, -1, 1), {{-100, 1}}), -100, 0, std::nullopt},
      {"a batch past the ones weighed is still shown whole",
       joined(repeated(kMostFillsWeighed + 1, -1, 1), {{-5, 2}}),
       -(static_cast<double>(kMostFillsWeighed) + 1), 0, xs(kMostFillsWeighed + 1) + "."},
      {"the fills weighed are counted per batch",
       joined(repeated(kMostFillsWeighed, -1, 1), repeated(kMostFillsWeighed, -2, 2)),
       -static_cast<double>(kMostFillsWeighed) - 2 * static_cast<double>(kMostFillsWeighed - 1), 0,
       xs(kMostFillsWeighed) + xs(kMostFillsWeighed - 1) + "."},
      {"a fill shown for sure past the ones weighed is not left out",
       repeated(kMostFillsWeighed + 1, -1, 1), -static_cast<double>(kMostFillsWeighed),
       kMostFillsWeighed + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> amounts;
    std::vector<std::uint64_t> batches;
    // Splits each pair into the two parallel vectors that fills_adding_up_to takes, so amounts[i]
    // and batches[i] describe the same fill.
    for (const auto& [amount, batch] : c.fills) {
      amounts.push_back(amount);
      batches.push_back(batch);
    }
    const auto shown = fills_adding_up_to(amounts, batches, c.total, c.shown_for_sure);
    // Comparing the drawn text rather than the bool vectors makes a failure print the mask as 'x'
    // and '.'.
    EXPECT_EQ(shown ? std::optional(drawn(*shown)) : std::nullopt, c.shown);
  }
}

TEST(EraseShown, TakesOutTheFillsAListShows) {
  // A fixed start well past the clock's zero, so the cases can name points between the fills'
  // times.
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  // Three fills of one batch, seen a second apart.
  const std::vector<UnshownFill> seen = {{.amount = -10, .seen_at = t0, .batch = 1},
                                         {.amount = -20, .seen_at = t0 + 1s, .batch = 1},
                                         {.amount = -30, .seen_at = t0 + 2s, .batch = 1}};
  struct Case {
    const char* name;
    double moved;
    // With no time, the fewest fills whose sum is the move are taken. With a time, every fill seen
    // before it must be among them: t0 + 1500ms covers -10 and -20, which sum to -30 and leave
    // only the -30 fill.
    std::optional<Clock::time_point> shows_all_seen_before;
    // What erase_shown returns: true when it took fills out; in the cases expecting false, the
    // list stays whole.
    bool erased;
    std::vector<double> left;
  };
  const Case cases[] = {
      {"the fewest fills that make up the move", -30, std::nullopt, true, {-10, -20}},
      {"a list that shows every fill seen before it", -30, t0 + 1500ms, true, {-30}},
      {"no set adds up: nothing taken", -25, std::nullopt, false, {-10, -20, -30}},
      {"no set holds the fills seen before it: nothing taken",
       -20,
       t0 + 1500ms,
       false,
       {-10, -20, -30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since erase_shown changes the vector in place.
    std::vector<UnshownFill> fills = seen;
    EXPECT_EQ(erase_shown(fills, c.moved, c.shows_all_seen_before), c.erased);
    std::vector<double> left;
    for (const auto& fill : fills) left.push_back(fill.amount);
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace orvantix::app
