// Fill reconciliation: the sets of unshown fills that add up to a positions list's move.
#include "app/fill_reconciliation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace orvantix::app {

// The tolerance scales with `b`: for `b` = 0 the difference must be at most 1e-9, and for `b` =
// 500 it may be up to 5e-7.
bool same_amount(double a, double b) {
  return std::abs(a - b) <= kCloseTolerance * std::max(1.0, std::abs(b));
}

std::optional<std::vector<bool>> fills_adding_up_to(const std::vector<double>& amounts,
                                                    const std::vector<std::uint64_t>& batches,
                                                    double total, std::size_t shown_for_sure) {
  // For batches {7,7,9}, starts becomes {0,2}, and the closing push below makes it {0,2,3}.
  std::vector<std::size_t> starts;  // where each batch begins
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    if (i == 0 || batches[i] != batches[i - 1]) starts.push_back(i);
  }
  starts.push_back(amounts.size());
  double before = 0;
  // Each pass takes the first `whole` batches as fully shown, with `before` holding their sum. For
  // amounts {2,3,-1}, batches {7,7,9} and total 3, pass 0 finds no whole-batch match. Within batch
  // 7, only mask 2 (the second fill alone) sums to 3, so the result is {false,true,false}.
  for (std::size_t whole = 0; whole < starts.size(); ++whole) {
    std::vector<bool> shown(amounts.size(), false);
    std::fill(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(starts[whole]), true);
    if (starts[whole] >= shown_for_sure && same_amount(before, total)) return shown;
    if (whole + 1 == starts.size()) break;
    // Some of the next batch: the set with the fewest fills.
    const std::size_t first = starts[whole];
    const std::size_t n = std::min(starts[whole + 1] - first, kMostFillsWeighed);
    // `sure` marks the fills of this batch that fall among the first shown_for_sure, so every mask
    // tried must include them.
    std::uint32_t sure = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (first + i < shown_for_sure) sure |= 1u << i;
    }
    std::optional<std::uint32_t> best;
    // Mask 0 is skipped because taking none of this batch is the whole-batch case already checked
    // above. Since n is at most 12, 1u << n fits.
    for (std::uint32_t mask = 1; mask < (1u << n); ++mask) {
      if ((mask & sure) != sure) continue;
      double sum = before;
      for (std::size_t i = 0; i < n; ++i) {
        if (mask & (1u << i)) sum += amounts[first + i];
      }
      if (same_amount(sum, total) && (!best || std::popcount(mask) < std::popcount(*best)))
        best = mask;
    }
    // The set must hold every fill shown for sure, and one past those weighed cannot be in it.
    if (best && shown_for_sure <= first + n) {
      for (std::size_t i = 0; i < n; ++i) shown[first + i] = (*best & (1u << i)) != 0;
      return shown;
    }
    // No part of this batch matched, so all of it counts as shown before the next pass.
    for (std::size_t i = starts[whole]; i < starts[whole + 1]; ++i) before += amounts[i];
  }
  return std::nullopt;
}

bool erase_shown(
    std::vector<UnshownFill>& fills, double moved,
    const std::optional<std::chrono::steady_clock::time_point>& shows_all_seen_before) {
  std::vector<double> amounts;
  std::vector<std::uint64_t> batches;
  std::size_t for_sure = 0;
  for (const auto& fill : fills) {
    amounts.push_back(fill.amount);
    batches.push_back(fill.batch);
    // Fills are in seen order, so for_sure ends just past the last fill seen before the cut-off.
    if (shows_all_seen_before && fill.seen_at < *shows_all_seen_before) for_sure = amounts.size();
  }
  auto shown = fills_adding_up_to(amounts, batches, moved, for_sure);
  if (!shown) return false;
  std::size_t i = 0;
  // The mask lines up with `fills` index by index, because it was built from them in order.
  std::erase_if(fills, [&](const UnshownFill&) { return (*shown)[i++]; });
  return true;
}

}  // namespace orvantix::app
