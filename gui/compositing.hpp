// Whether the window's web view composites the page: WebKit's hardware-acceleration policy,
// off unless the user's switch ORVANTIX_COMPOSITING turns it on.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <string>

namespace orvantix::gui {

inline constexpr const char* kCompositingSwitch = "ORVANTIX_COMPOSITING";

// The page is tables and text: compositing its layers brings it nothing a trader sees. Where no
// GPU renders (a virtual machine, a remote desktop, a server's virtual display) WebKit composites
// every frame in software, which costs the web process several times the page's own work per
// state-update, and a key press waits behind those frames. Drawn without compositing, the page
// costs little everywhere and is drawn the same way on every machine, ours and the tests' alike.
inline constexpr WebKitHardwareAccelerationPolicy kDefaultHardwareAcceleration =
    WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;

// The web view's policy for the value of the switch (null when it is unset): unset, empty or
// "0" give the default above; "1" composites as WebKit does by default (on wherever it can be,
// in software where no GPU renders).
// Any other value is refused with a line that says so, and the caller keeps the default.
std::expected<WebKitHardwareAccelerationPolicy, std::string> compositing_policy(
    const char* switch_value);

}  // namespace orvantix::gui
