// The credentials through a real Secret Service: the private keyring that the test command
// starts on its own session bus.
#include "core/secret_service_store.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/keyring_prompts.hpp"

namespace orvantix::core {
namespace {

// Each test keeps its items under a service of its own: ctest runs tests in parallel
// against the same keyring, and no test ever touches the program's own "orvantix" items.
// A keyring that would ask a person for a password fails the test at once with the reason,
// instead of leaving it waiting on a prompt no one answers until its time-out.
class SecretServiceCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus: run through scripts/test.sh, which starts a private one "
                      "with a keyring";
    }
    prompts.emplace();
    ASSERT_EQ(prompts->failure(), "");
    std::string problem = keyring_test::default_collection_problem(prompts->bus());
    ASSERT_EQ(problem, "") << "the keyring cannot serve this test without a person giving a "
                              "password; start it with scripts/private-keyring.sh, which waits "
                              "until its default collection stands unlocked";
  }

  void TearDown() override {
    if (!prompts) return;
    for (const auto& prompt : prompts->take_prompts()) {
      ADD_FAILURE() << "the keyring asked a person for a password (prompt " << prompt
                    << ", dismissed): its default collection was missing or locked";
    }
  }

  std::optional<keyring_test::PromptDismisser> prompts;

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

// A new collection always takes its password from a person, so asking for one opens a prompt:
// it ends at once, dismissed and named, and the call fails instead of waiting.
TEST_F(SecretServiceCredentials, APromptEndsAtOnceDismissedAndNamed) {
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_create_sync(
      nullptr, "orvantix-test-prompt", nullptr, SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (collection != nullptr) {
    secret_collection_delete_sync(collection, nullptr, nullptr);
    g_object_unref(collection);
    FAIL() << "the keyring made a collection without a prompt";
  }
  auto dismissed = prompts->take_prompts();
  ASSERT_EQ(dismissed.size(), 1u);
  EXPECT_EQ(dismissed[0].rfind("/org/freedesktop/secrets/prompt/", 0), 0u) << dismissed[0];
}

}  // namespace
}  // namespace orvantix::core
