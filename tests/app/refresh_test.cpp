// The refresh's broker calls and its order-history window: the day's start in the zone, across
// daylight-saving days.
#include "app/refresh.hpp"

#include <gtest/gtest.h>

#include <date/date.h>

#include "tests/app/scripted_broker.hpp"

namespace orvantix::app {
namespace {

using namespace std::chrono;
using namespace date::literals;

// Converts an instant to milliseconds since the epoch, the unit in which `order_history_window`
// returns both ends and the broker receives them as decimal text.
std::int64_t ms(date::sys_time<milliseconds> t) { return t.time_since_epoch().count(); }
// Builds a UTC instant from a calendar day plus a time of day; for example, at(2026_y / 7 / 15,
// 4h) is 04:00 UTC, which is New York's midnight in summer (UTC-4).
date::sys_time<milliseconds> at(date::year_month_day day, hours h, minutes m = 0min, seconds s = 0s,
                                milliseconds frac = 0ms) {
  return date::sys_days(day) + h + m + s + frac;
}

// One parameterised case: a zone name, the injected "now", and the window start the test expects.
struct WindowCase {
  std::string name;
  std::string zone;
  date::sys_time<milliseconds> now;
  std::int64_t from;  // expected, ms since the epoch

  // Makes gtest print a failing case as its name only, not as the raw bytes of the struct.
  friend void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }
};

class RefreshWindow : public ::testing::TestWithParam<WindowCase> {};

// The window always ends at "now" itself; only its start depends on the zone.
TEST_P(RefreshWindow, StartsAtTheZonesMidnight) {
  const WindowCase& c = GetParam();
  auto [from, to] = order_history_window(c.now, c.zone);
  EXPECT_EQ(to, ms(c.now));
  EXPECT_EQ(from, c.from);
}

// 18 × 3,600,000 ms, the expected distance back from "now" in every case below with no usable
// midnight: a missing midnight, an unknown zone, and an empty zone name.
constexpr std::int64_t kEighteenHours = 64'800'000;

// Worked case: at 02:00 UTC on 2026-01-15 it is 21:00 EST on 01-14, so that day began at 05:00 UTC
// on 01-14. On Havana's double midnight the expected start is the first one, 00:00 at -04:00,
// which is 04:00 UTC. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Days, RefreshWindow,
    ::testing::Values(
        WindowCase{"NewYorkSummer", "America/New_York", at(2026_y / 7 / 15, 15h),
                   ms(at(2026_y / 7 / 15, 4h))},
        WindowCase{"NewYorkWinterBeforeMidnight", "America/New_York", at(2026_y / 1 / 15, 2h),
                   ms(at(2026_y / 1 / 14, 5h))},
        WindowCase{"NewYorkSpringForward", "America/New_York", at(2026_y / 3 / 8, 20h),
                   ms(at(2026_y / 3 / 8, 5h))},
        WindowCase{"NewYorkFallBack", "America/New_York", at(2026_y / 11 / 1, 20h),
                   ms(at(2026_y / 11 / 1, 4h))},
        WindowCase{"NewYorkExactlyMidnight", "America/New_York", at(2026_y / 1 / 20, 5h),
                   ms(at(2026_y / 1 / 20, 5h))},
        WindowCase{"NewYorkJustBeforeMidnight", "America/New_York",
                   at(2026_y / 1 / 20, 4h, 59min, 59s, 999ms), ms(at(2026_y / 1 / 19, 5h))},
        // Past the zone files' last listed change the zone's standing rule still holds: summer
        // days start at 04:00 UTC, winter days at 05:00, and the clock changes keep their dates.
        WindowCase{"NewYork2038Summer", "America/New_York", at(2038_y / 7 / 1, 12h),
                   ms(at(2038_y / 7 / 1, 4h))},
        WindowCase{"NewYork2038Winter", "America/New_York", at(2038_y / 12 / 15, 12h),
                   ms(at(2038_y / 12 / 15, 5h))},
        WindowCase{"NewYork2038SpringForward", "America/New_York", at(2038_y / 3 / 14, 20h),
                   ms(at(2038_y / 3 / 14, 5h))},
        WindowCase{"NewYork2038FallBack", "America/New_York", at(2038_y / 11 / 7, 20h),
                   ms(at(2038_y / 11 / 7, 4h))},
        WindowCase{"NewYork2100Summer", "America/New_York", at(2100_y / 7 / 1, 12h),
                   ms(at(2100_y / 7 / 1, 4h))},
        WindowCase{"NewYork2100SummerBeforeMidnight", "America/New_York",
                   at(2100_y / 7 / 1, 3h, 59min), ms(at(2100_y / 6 / 30, 4h))},
        WindowCase{"NewYork2100Winter", "America/New_York", at(2100_y / 1 / 15, 12h),
                   ms(at(2100_y / 1 / 15, 5h))},
        WindowCase{"NewYork2100SpringForward", "America/New_York", at(2100_y / 3 / 14, 20h),
                   ms(at(2100_y / 3 / 14, 5h))},
        WindowCase{"NewYork2100FallBack", "America/New_York", at(2100_y / 11 / 7, 20h),
                   ms(at(2100_y / 11 / 7, 4h))},
        // Havana moves its clocks at midnight: on 2016-03-13 midnight never happens, on
        // 2016-11-06 it happens twice (first at -04:00, then at -05:00).
        WindowCase{"HavanaMissingMidnight", "America/Havana", at(2016_y / 3 / 13, 15h),
                   ms(at(2016_y / 3 / 13, 15h)) - kEighteenHours},
        WindowCase{"HavanaDoubleMidnight", "America/Havana", at(2016_y / 11 / 6, 15h),
                   ms(at(2016_y / 11 / 6, 4h))},
        WindowCase{"UnknownZone", "Nowhere/Atlantis", at(2026_y / 7 / 15, 15h),
                   ms(at(2026_y / 7 / 15, 15h)) - kEighteenHours},
        WindowCase{"EmptyZoneName", "", at(2026_y / 7 / 15, 15h),
                   ms(at(2026_y / 7 / 15, 15h)) - kEighteenHours}),
    [](const auto& info) { return info.param.name; });

// The window start expected here, 04:00 UTC, is New York's summer midnight. So with the default
// SessionSettings and only the clock injected, the refresh asks for the same window as the
// NewYorkSummer case.
TEST(RefreshBrokerData, AsksForTheWindowOfTheInjectedClockAndZone) {
  testing::ScriptedBroker broker;
  SessionSettings settings;
  settings.now = [] { return system_clock::time_point(at(2026_y / 7 / 15, 15h)); };
  refresh_broker_data(broker, settings);
  auto calls = broker.calls();
  // Exactly three broker calls, in this order. The history call's arguments are `from` and `to` as
  // text, and `to` is the injected "now".
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].operation, "get_positions");
  EXPECT_EQ(calls[1].operation, "get_orders");
  EXPECT_EQ(calls[2], (testing::BrokerCall{"request_order_history",
                                           {std::to_string(ms(at(2026_y / 7 / 15, 4h))),
                                            std::to_string(ms(at(2026_y / 7 / 15, 15h)))}}));
}

}  // namespace
}  // namespace orvantix::app
