// The borrow status of an instrument, read from the attributes its source reports.
#pragma once

#include <optional>
#include <string>

#include "core/records.hpp"

namespace orvantix::app {

// The first attribute whose key contains "EASY_TO_BORROW" (case-sensitive; "EASY_TO_BORROW",
// "VISION_EASY_TO_BORROW", ...) decides: the value "true" exactly gives "ETB", any other
// value "HTB". No such key, or no attributes, gives none.
std::optional<std::string> borrow_status_from_attributes(
    const std::optional<core::TextMap>& attributes);

}  // namespace orvantix::app
