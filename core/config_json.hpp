// The JSON form of a hotkey binding, as the page receives its hotkey list.
#pragma once

#include <string>

#include "core/config.hpp"
#include "core/json_write.hpp"

namespace orvantix::core {

// {"key":..,"action":..,"quantity":..,"price_offset":..}: every key always, in this order,
// an absent number as null. A list of bindings writes as an array of these; to_json gives
// the text of one.
void write_json(JsonWriter& out, const HotkeyBinding& value);

}  // namespace orvantix::core
