// Display texts of JSON values and of UTC times.
#include "dxtrade/json_value_text.hpp"

#include <fmt/format.h>

#include "core/json_fields.hpp"
#include "core/json_write.hpp"

namespace orvantix::dxtrade {

// The same texts as the lenient id reader and the server-value writer give, so an id reads
// alike wherever it arrives.
std::string json_value_text(const core::JsonValue& value) {
  return core::string_or_number(value).value_or(std::string());
}

std::string compact_json_text(const core::JsonValue& value) { return core::compact_json(value); }

std::string format_utc_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace orvantix::dxtrade
