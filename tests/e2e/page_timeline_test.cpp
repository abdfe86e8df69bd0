// The split of WebKit's Timeline records into main-thread time by kind of work.
#include "tests/e2e/page_timeline.hpp"

#include <gtest/gtest.h>

namespace orvantix::e2e {
namespace {

using nlohmann::json;

// Each case is one record tree whose expected totals are self times worked out by hand; only the
// five kind sums are checked, not by_type or rendering_frames.
TEST(PageTimeline, EachRecordAddsItsSelfTimeToItsKind) {
  struct Case {
    const char* name;
    const char* record;
    TimelineTotals expected;
  };
  // In the first case the frame spans 12 ms, the script 10, the layout 3 and the style 1, so
  // layout keeps 3 - 1 = 2, script 10 - 3 = 7 and the frame's 12 - 10 = 2 goes to other. In the
  // last, TimerFire's own 0.5 ms and FunctionCall's 1.5 ms both land in script, giving 2.
  const Case cases[] = {
      {"a delivery with a forced layout inside: the layout is not script",
       R"({"type":"RenderingFrame","startTime":1.0,"endTime":1.012,"children":[
            {"type":"EvaluateScript","startTime":1.001,"endTime":1.011,"children":[
              {"type":"Layout","startTime":1.005,"endTime":1.008,"children":[
                {"type":"RecalculateStyles","startTime":1.005,"endTime":1.006}]}]}]})",
       {.script = 7, .style = 1, .layout = 2, .other = 2}},
      // Instant records carry an end of 0, before their start: they take no time.
      {"instant records inside a script",
       R"({"type":"EvaluateScript","startTime":6.0,"endTime":6.004,"children":[
            {"type":"InvalidateLayout","startTime":6.003,"endTime":0},
            {"type":"TimerInstall","startTime":6.0035,"endTime":0}]})",
       {.script = 4}},
      {"a frame's paint and composite",
       R"({"type":"RenderingFrame","startTime":2.0,"endTime":2.010,"children":[
            {"type":"Composite","startTime":2.0,"endTime":2.001},
            {"type":"Paint","startTime":2.008,"endTime":2.010}]})",
       {.paint = 3, .other = 7}},
      {"a timer's callback",
       R"({"type":"TimerFire","startTime":3.0,"endTime":3.002,"children":[
            {"type":"FunctionCall","startTime":3.0,"endTime":3.0015}]})",
       {.script = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineTotals totals;
    add_timeline_record(totals, json::parse(c.record));
    // The tolerance absorbs the rounding of times given in seconds and scaled to milliseconds;
    // (1.012 - 1.0) * 1000 is not exactly 12.
    EXPECT_NEAR(totals.script, c.expected.script, 1e-6);
    EXPECT_NEAR(totals.style, c.expected.style, 1e-6);
    EXPECT_NEAR(totals.layout, c.expected.layout, 1e-6);
    EXPECT_NEAR(totals.paint, c.expected.paint, 1e-6);
    EXPECT_NEAR(totals.other, c.expected.other, 1e-6);
  }
}

}  // namespace
}  // namespace orvantix::e2e
