// The credentials through a real Secret Service: the private keyring that the test command
// starts on its own session bus.
#include "core/secret_service_store.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

// Each test keeps its items under a service of its own: ctest runs tests in parallel
// against the same keyring, and no test ever touches the program's own "orvantix" items.
class SecretServiceCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus: run through scripts/test.sh, which starts a private one "
                      "with a keyring";
    }
  }

  SecretServiceStore store{std::string("orvantix-test-") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                           std::to_string(::getpid())};
};

TEST_F(SecretServiceCredentials, NothingStoredIsAMissingEntry) {
  auto secret = store.read(kUsernameEntry);
  ASSERT_FALSE(secret) << *secret;
  EXPECT_EQ(secret.error(), CredentialError::no_entry());
  auto loaded = load_credentials(store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "config error: Failed to load username from keyring: No matching entry found in secure "
            "storage");
}

TEST_F(SecretServiceCredentials, OnlyAUserNameStoredFailsOnThePassword) {
  ASSERT_TRUE(store.write(kUsernameEntry, "trader"));
  auto loaded = load_credentials(store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "config error: Failed to load password from keyring: No matching entry found in secure "
            "storage");
}

TEST_F(SecretServiceCredentials, SaveReplacesAndLoadReturnsTheLastTexts) {
  const std::pair<std::string, std::string> pairs[] = {
      {"first", "one"},
      {"Jürgen Çelik", "пароль-密码-🔑"},
      {"nul", std::string("in\0side", 7)},
      {"", ""},
  };
  for (const auto& [username, password] : pairs) {
    SCOPED_TRACE(username);
    auto saved = save_credentials(store, username, password);
    ASSERT_TRUE(saved) << saved.error().display();
    auto loaded = load_credentials(store);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, (Credentials{username, password}));
  }
}

TEST_F(SecretServiceCredentials, AStoredSecretThatIsNotUtf8) {
  ASSERT_TRUE(store.write(kUsernameEntry, "trader"));
  ASSERT_TRUE(store.write(kPasswordEntry, "\xff\xfe"));
  auto loaded = load_credentials(store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "config error: Failed to load password from keyring: Data is not UTF-8 encoded");
}

TEST_F(SecretServiceCredentials, ATooLongPasswordLeavesTheOldPair) {
  ASSERT_TRUE(save_credentials(store, "old-user", "old-pass"));
  auto saved = save_credentials(store, "new-user", std::string(1281, 'p'));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text().rfind("Failed to save password to keyring: Attribute", 0), 0u);
  auto loaded = load_credentials(store);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, (Credentials{"old-user", "old-pass"}));
}

}  // namespace
}  // namespace orvantix::core
