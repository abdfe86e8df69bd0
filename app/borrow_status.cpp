// The borrow status of an instrument, read from the attributes its source reports.
#include "app/borrow_status.hpp"

namespace orvantix::app {

std::optional<std::string> borrow_status_from_attributes(
    const std::optional<core::TextMap>& attributes) {
  if (!attributes) return std::nullopt;
  for (const auto& [key, value] : *attributes) {
    if (key.find("EASY_TO_BORROW") == std::string::npos) continue;
    return std::string(value == "true" ? "ETB" : "HTB");
  }
  return std::nullopt;
}

}  // namespace orvantix::app
