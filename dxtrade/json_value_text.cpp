// Display texts of JSON values and of UTC times.
#include "dxtrade/json_value_text.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include "core/json_fields.hpp"
#include "core/json_write.hpp"

namespace orvantix::dxtrade {

// The same texts as the lenient id reader and the server-value writer give, so an id reads
// alike wherever it arrives.
std::string json_value_text(const core::JsonValue& value) {
  // Where core::string_or_number gives no text for the value, the result is the empty string
  // rather than a failure.
  return core::string_or_number(value).value_or(std::string());
}

std::string compact_json_text(const core::JsonValue& value) { return core::compact_json(value); }

std::string format_utc_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds toward the past, not toward zero, so a time half a second before the epoch lands
  // in the previous day's last second rather than in the epoch's own second.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  // Because day was floored from seconds, seconds - day always lies within one day, 0 to 86399
  // seconds.
  const hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::string format_epoch_ms(std::int64_t milliseconds) {
  using namespace date;
  constexpr std::int64_t kSecondsPerDay = 86400;
  const std::int64_t seconds = milliseconds / 1000;  // toward zero
  std::int64_t day_number = seconds / kSecondsPerDay;
  std::int64_t second_of_day = seconds % kSecondsPerDay;
  // Example: -1500 ms cuts to -1 s, giving day 0 and second -1; this step turns it into second
  // 86399 of day -1, the last second before the epoch.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --day_number;
  }
  static const std::int64_t kFirstDay =
      sys_days{year::min() / January / 1}.time_since_epoch().count();
  static const std::int64_t kLastDay =
      sys_days{year::max() / December / 31}.time_since_epoch().count();
  // Checking against the calendar's own year range keeps the int cast below from overflowing and
  // gives empty text for counts the calendar cannot hold.
  if (day_number < kFirstDay || day_number > kLastDay) return {};

  const year_month_day date{sys_days{days{static_cast<int>(day_number)}}};
  const int y = static_cast<int>(date.year());
  std::string year_text;
  // For example 10000 gives "+10000", -1 gives "-0001" and 812 gives "0812".
  if (y > 9999) {
    year_text = fmt::format("+{}", y);
  } else if (y < 0) {
    year_text = fmt::format("-{:04}", -y);
  } else {
    year_text = fmt::format("{:04}", y);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace orvantix::dxtrade
