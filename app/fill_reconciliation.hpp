// Fill reconciliation: which of the fills the positions did not show yet a new positions
// list shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvantix::app {

// Amounts within this of zero are nothing: what is left of a position after floating-point sums.
inline constexpr double kCloseTolerance = 1e-9;

// True when `a` is within kCloseTolerance of `b`, taken relative to `b` once `b` is past 1.
bool same_amount(double a, double b);

// At most this many fills of one batch are weighed against a list: the sets tried grow as two
// to that power (4,095 at most per batch).
inline constexpr std::size_t kMostFillsWeighed = 12;

// A filled quantity the positions may not show yet, signed: a sell takes off.
struct UnshownFill {
  double amount = 0;
  std::chrono::steady_clock::time_point seen_at;
  std::uint64_t batch = 0;  // the order batch that brought it
};

// The fills of `amounts` (signed, in the order they were seen, `batches` naming the batch that
// brought each) that a list which moved the position by `total` shows, as a mask over
// `amounts`; none when no set adds up to `total`. A list shows the fills made up to some point:
// every fill of the batches before one, and some fills of that one, since a batch does not tell
// the order its fills were made in. The set must hold the first `shown_for_sure` fills. Of the
// sets that add up, the one that reaches least far is returned: the fewest whole batches, then
// the fewest fills of the next one (of its first kMostFillsWeighed), since a fill left counted
// while the list shows it leaves a little open, and one taken as shown while the list does not
// show it sends too much.
std::optional<std::vector<bool>> fills_adding_up_to(const std::vector<double>& amounts,
                                                    const std::vector<std::uint64_t>& batches,
                                                    double total, std::size_t shown_for_sure);

// Takes out of `fills` (in the order they were seen) those a list that moved the position by
// `moved` shows, as fills_adding_up_to picks them; with `shows_all_seen_before`, the list shows
// at least every fill seen before then. Returns false, and takes nothing, when no set adds up.
bool erase_shown(std::vector<UnshownFill>& fills, double moved,
                 const std::optional<std::chrono::steady_clock::time_point>& shows_all_seen_before);

}  // namespace orvantix::app
