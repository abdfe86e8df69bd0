// Display texts of JSON values (ids, raw bodies) and of UTC times, as the DXtrade code shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/records.hpp"

namespace orvantix::dxtrade {

// The text an id or a value reads as: null gives "", a string itself (no quotes), a number its
// decimal text (an integer its digits; a float its shortest round-trip form, a whole one ending
// in ".0", exponent form from 1e16 up and below 1e-5), anything else its compact JSON text.
// Never fails.
std::string json_value_text(const core::JsonValue& value);

// Compact JSON text (no spaces, object keys in byte order), numbers written as
// json_value_text writes them. Never fails: text that is not UTF-8 is written with
// replacement characters.
std::string compact_json_text(const core::JsonValue& value);

// "%Y-%m-%dT%H:%M:%SZ" in UTC, any fraction of a second dropped (a clock time point spans the
// years 1677 to 2262, so the year always has four digits).
std::string format_utc_time(std::chrono::system_clock::time_point time);

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" in UTC: the count is cut to whole seconds toward
// zero, on the proleptic Gregorian calendar without leap seconds. Years outside 0..9999 carry
// a sign and at least four digits ("+10000", "-0001"); outside the years -32767..32767 the
// text is empty.
std::string format_epoch_ms(std::int64_t milliseconds);

}  // namespace orvantix::dxtrade
