// The web view's compositing as the switch ORVANTIX_COMPOSITING chooses it: off unless the
// switch says "1", and a value it does not know is refused rather than guessed at.
#include "gui/compositing.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace orvantix::gui {
namespace {

TEST(CompositingPolicy, OffUnlessTheSwitchTurnsItOn) {
  struct Case {
    const char* value;                                         // null: the switch is unset
    std::optional<WebKitHardwareAccelerationPolicy> expected;  // none: refused
  };
  const Case cases[] = {
      {nullptr, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"0", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"1", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS},
      {"on", std::nullopt},
      {"true", std::nullopt},
      {" 1", std::nullopt},
      {"10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto policy = compositing_policy(c.value);
    if (c.expected) {
      ASSERT_TRUE(policy.has_value()) << policy.error();
      EXPECT_EQ(*policy, *c.expected);
    } else {
      ASSERT_FALSE(policy.has_value());
      EXPECT_NE(policy.error().find(kCompositingSwitch), std::string::npos) << policy.error();
    }
  }
}

}  // namespace
}  // namespace orvantix::gui
