// The stream's bids as names of their quotes, and the matching of the frames that drew them to
// the pushes.
#include "tests/e2e/quote_on_screen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvantix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a millisecond offset from the clock's epoch into a time point, so every push and frame of
// a case shares one origin; fractions such as 9.5 ms are kept by casting the double duration to
// the clock's own tick.
Clock::time_point at_ms(double ms) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)));
}

// The text the page draws of a bid: two decimals, as toFixed(2) gives them.
std::string drawn(long quote) { return fmt::format("{:.2f}", stream_bid(quote)); }

TEST(QuoteOnScreen, EveryBidOfACycleNamesItsQuote) {
  // Two whole cycles, so the second round checks that bids repeat: quote kBidCycle + 3 must give
  // residue 3.
  for (long quote = 0; quote < 2 * kBidCycle; ++quote) {
    auto residue = bid_residue(drawn(quote));
    ASSERT_TRUE(residue) << quote;
    ASSERT_EQ(*residue, quote % kBidCycle) << quote;
  }
}

TEST(QuoteOnScreen, TextsNoBidOfTheStreamGivesNameNoQuote) {
  // Empty, malformed, exponent-form, space-padded and "nan" texts, and well-formed decimals
  // outside what the stream bids, must all give no residue.
  for (const char* text : {"", "149.99", "350.00", "150.0x", "abc", "1e2", " 150.00", "nan"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(bid_residue(text));
  }
}

TEST(QuoteOnScreen, EachPushIsTimedToTheFirstFrameShowingItOrANewerQuote) {
  struct Frame {
    double at_ms;
    std::string bid;
  };
  struct Case {
    const char* name;
    // The quote number of the first push; with 100, the pushes are quotes 100 and 101, so a frame
    // showing 99 matches none of them.
    long first;
    std::vector<double> pushes_ms;
    std::vector<Frame> frames;
    // Time from each push to the frame that first showed it or a newer quote; in the second case
    // one frame at 10 ms shows quote 2, so pushes at 0, 1 and 2 get 10, 9 and 8.
    std::vector<std::optional<double>> expected_ms;
    // Frames whose text names no quote.
    int unread = 0;
    // Frames showing an older quote than one already drawn.
    int back = 0;
  };
  const Case cases[] = {
      {"each quote drawn by a frame of its own",
       0,
       {0, 10, 20},
       {{5, drawn(0)}, {15, drawn(1)}, {27, drawn(2)}},
       {5, 5, 7}},
      {"quotes overtaken before a frame took them count as drawn with the newest",
       0,
       {0, 1, 2},
       {{10, drawn(2)}},
       {10, 9, 8}},
      {"a frame showing a quote already overtaken draws only the quotes up to it",
       0,
       {0, 4, 8},
       {{6, drawn(0)}, {12, drawn(2)}},
       {6, 8, 4}},
      {"a quote no frame showed by the end is never drawn",
       0,
       {0, 10},
       {{5, drawn(0)}},
       {5, std::nullopt}},
      {"a frame still showing a quote from before the log opened draws nothing",
       100,
       {0, 10},
       {{5, drawn(99)}, {15, drawn(101)}},
       {15, 5}},
      {"bids go round at the end of their cycle",
       kBidCycle - 1,
       {0, 10},
       {{5, drawn(kBidCycle - 1)}, {15, drawn(kBidCycle)}},
       {5, 5}},
      // A misfit of the two clocks can stamp a frame a little before the quote it shows.
      {"a frame stamped just before its quote's push still names it",
       0,
       {0, 10},
       {{9.5, drawn(1)}},
       {9.5, -0.5}},
      {"texts that name no quote are counted and skipped",
       0,
       {0, 10},
       {{5, ""}, {6, "abc"}, {12, drawn(1)}},
       {12, 2},
       2},
      {"a frame going back to an older quote is counted and draws nothing",
       0,
       {0, 10, 20},
       {{15, drawn(1)}, {18, drawn(0)}, {25, drawn(2)}},
       {15, 5, 5},
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Clock::time_point> pushes;
    for (double ms : c.pushes_ms) pushes.push_back(at_ms(ms));
    std::vector<DrawnQuote> frames;
    for (const Frame& frame : c.frames) frames.push_back({at_ms(frame.at_ms), frame.bid});
    ScreenTimes times = screen_times(c.first, pushes, frames, std::chrono::seconds(1));
    ASSERT_EQ(times.ms.size(), c.expected_ms.size());
    for (std::size_t i = 0; i < c.expected_ms.size(); ++i) {
      SCOPED_TRACE(i);
      // Presence is compared first, so a missing time fails here instead of dereferencing an empty
      // optional below.
      ASSERT_EQ(times.ms[i].has_value(), c.expected_ms[i].has_value());
      if (c.expected_ms[i]) {
        EXPECT_NEAR(*times.ms[i], *c.expected_ms[i], 1e-6);
      }
    }
    EXPECT_EQ(times.frames_unread, c.unread);
    EXPECT_EQ(times.frames_back, c.back);
  }
}

// A bid seen again a whole cycle later names the newer quote, the newest with that bid pushed
// before its frame, not the first.
TEST(QuoteOnScreen, ABidRepeatedACycleLaterNamesTheNewerQuote) {
  std::vector<Clock::time_point> pushes;
  // Quote q is pushed at q ms, so quotes 0 and kBidCycle draw the same bid.
  for (long quote = 0; quote <= kBidCycle; ++quote) pushes.push_back(at_ms(quote));
  std::vector<DrawnQuote> frames = {{at_ms(0.5), drawn(0)},
                                    {at_ms(kBidCycle + 0.5), drawn(kBidCycle)}};
  ScreenTimes times = screen_times(0, pushes, frames, std::chrono::milliseconds(100));
  ASSERT_TRUE(times.ms[0] && times.ms[1] && times.ms[kBidCycle]);
  EXPECT_NEAR(*times.ms[0], 0.5, 1e-6);
  // Quote 1 has no frame of its own; the second frame draws it, at kBidCycle + 0.5 minus its push
  // at 1 ms.
  EXPECT_NEAR(*times.ms[1], kBidCycle - 0.5, 1e-6);
  EXPECT_NEAR(*times.ms[kBidCycle], 0.5, 1e-6);
  // The last push's frame must be matched to quote kBidCycle, not to quote 0, which drew the same
  // bid.
  EXPECT_EQ(times.shown[kBidCycle], kBidCycle);
}

}  // namespace
}  // namespace orvantix::e2e
