// The web view's compositing from the user's switch.
#include "gui/compositing.hpp"

#include <fmt/format.h>

#include <string_view>

namespace orvantix::gui {

std::expected<WebKitHardwareAccelerationPolicy, std::string> compositing_policy(
    const char* switch_value) {
  const std::string_view value = switch_value ? switch_value : "";
  if (value.empty() || value == "0") return kDefaultHardwareAcceleration;
  // WebKit's own default: it composites wherever it can, in software where no GPU renders.
  if (value == "1") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  return std::unexpected(
      fmt::format("[gui] {}=\"{}\" is neither 0 nor 1: the page is drawn without compositing",
                  kCompositingSwitch, value));
}

}  // namespace orvantix::gui
