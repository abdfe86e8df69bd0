// The credential texts when the Secret Service cannot be reached at all. A program of its
// own, since GLib keeps the first session bus connection for the life of the process.
#include "core/secret_service_store.hpp"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

TEST(UnreachableSecretService, LoadAndSaveSayTheStoreIsOutOfReach) {
  // A bus address where nothing listens; set before libsecret first looks for the bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvantix-test-bus", 1);
  SecretServiceStore store("orvantix-test-unreachable");

  auto loaded = load_credentials(store);
  ASSERT_FALSE(loaded);
  const std::string load_prefix =
      "config error: Failed to load username from keyring: Couldn't access platform secure "
      "storage: ";
  EXPECT_EQ(loaded.error().display().rfind(load_prefix, 0), 0u) << loaded.error().display();
  EXPECT_GT(loaded.error().display().size(), load_prefix.size()) << "the platform's reason follows";

  auto saved = save_credentials(store, "trader", "secret");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display().rfind("config error: Failed to save username to keyring: "
                                          "Couldn't access platform secure storage: ",
                                          0),
            0u)
      << saved.error().display();
}

}  // namespace
}  // namespace orvantix::core
