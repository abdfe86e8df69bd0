// Loading and saving the broker credentials against the in-memory store: order of steps,
// texts, the size limit and the encoding checks.
#include "core/credentials.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

using Entries = std::map<std::string, std::string>;

// Each factory gives a fixed description. no_store and no_storage_access build different errors,
// yet both read "Couldn't access platform secure storage: " followed by their argument, so the
// text alone does not tell them apart. The 2560 in too_long's text counts bytes of UTF-16, which
// the save cases below reach at 1280 units.
TEST(CredentialError, Descriptions) {
  struct Case {
    CredentialError error;
    const char* expected;
  };
  const Case cases[] = {
      {CredentialError::no_entry(), "No matching entry found in secure storage"},
      {CredentialError::no_store("no credential store is running"),
       "Couldn't access platform secure storage: no credential store is running"},
      {CredentialError::no_storage_access("no session bus"),
       "Couldn't access platform secure storage: no session bus"},
      {CredentialError::platform_failure("Protocol error"),
       "Platform secure storage failure: Protocol error"},
      {CredentialError::too_long(),
       "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {CredentialError::bad_encoding(), "Data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.description(), c.expected);
  }
}

// The target name is the entry's name, a dot, then the service name. The memory store's keys below
// are the bare entry names "username" and "password", which kUsernameEntry and kPasswordEntry
// read.
TEST(CredentialTargetName, EntryThenService) {
  EXPECT_EQ(credential_target_name(kUsernameEntry), "username.orvantix");
  EXPECT_EQ(credential_target_name(kPasswordEntry), "password.orvantix");
}

// Pins the order of reads. The user name is read first, so "only the password stored" still
// reports the user name, and a password failure shows only once the user name has read cleanly.
// Every failure is a Config error whose text is "config error: Failed to load <entry> from
// keyring: " followed by the entry's own description.
TEST(LoadCredentials, FailuresInOrder) {
  struct Case {
    const char* name;
    Entries stored;
    // The entry to break and the error the store returns for it; nullopt leaves every read
    // working.
    std::optional<std::pair<std::string, CredentialError>> failing;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing stored",
       {},
       std::nullopt,
       "config error: Failed to load username from keyring: No matching entry found in secure "
       "storage"},
      {"only the user name stored",
       {{"username", "trader"}},
       std::nullopt,
       "config error: Failed to load password from keyring: No matching entry found in secure "
       "storage"},
      {"only the password stored",
       {{"password", "p"}},
       std::nullopt,
       "config error: Failed to load username from keyring: No matching entry found in secure "
       "storage"},
      {"store out of reach",
       {{"username", "trader"}, {"password", "p"}},
       std::pair{"username", CredentialError::no_storage_access("no session bus")},
       "config error: Failed to load username from keyring: Couldn't access platform secure "
       "storage: no session bus"},
      {"password entry broken",
       {{"username", "trader"}, {"password", "p"}},
       std::pair{"password", CredentialError::platform_failure("Protocol error")},
       "config error: Failed to load password from keyring: Platform secure storage failure: "
       "Protocol error"},
      {"user name not UTF-8",
       {{"username", "\xc3"}, {"password", "p"}},
       std::nullopt,
       "config error: Failed to load username from keyring: Data is not UTF-8 encoded"},
      {"password not UTF-8",
       {{"username", "trader"}, {"password", "\xed\xa0\x80"}},
       std::nullopt,
       "config error: Failed to load password from keyring: Data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    for (const auto& [entry, secret] : c.stored) store.put(entry, secret);
    // The failing entry keeps its stored secret and only its reads return the error, which is why
    // entries() still equals c.stored at the end.
    if (c.failing) store.fail_entry(c.failing->first, c.failing->second);
    auto loaded = load_credentials(store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), BrokerError::Kind::Config);
    EXPECT_EQ(loaded.error().display(), c.expected);
    // A load that fails at any step writes and erases nothing, even when the user name read and
    // the password then failed.
    EXPECT_EQ(store.entries(), c.stored) << "loading changes nothing";
  }
}

// read_credential reads one entry without looking at the other, and checks that entry's encoding
// itself.
TEST(ReadCredential, OneEntryAloneWithAMissingEntryToldApart) {
  MemoryCredentialStore store;
  store.put("password", "secret");
  EXPECT_EQ(read_credential(store, kPasswordEntry), std::string("secret"))
      << "a missing user name does not stop the password";
  // A missing entry has its own kind, NoEntry, so "never saved" is told apart from a store or
  // encoding failure.
  EXPECT_EQ(read_credential(store, kUsernameEntry).error().kind(), CredentialError::Kind::NoEntry);

  store.put("username", "\xc3");
  EXPECT_EQ(read_credential(store, kUsernameEntry).error(), CredentialError::bad_encoding());
  // The store's error comes back equal to the one given, and it now hides the "secret" stored
  // earlier.
  store.fail_entry("password", CredentialError::platform_failure("Protocol error"));
  EXPECT_EQ(read_credential(store, kPasswordEntry).error(),
            CredentialError::platform_failure("Protocol error"));
}

// The first save fills both entries, so each later save replaces them. The empty pair loads back
// as two empty texts, not as a missing entry.
TEST(SaveCredentials, LoadReturnsTheLastTextsExactly) {
  MemoryCredentialStore store;
  ASSERT_TRUE(save_credentials(store, "first", "one"));
  const std::pair<std::string, std::string> pairs[] = {
      {"trader@example.test", "pa$$ w0rd"},
      {"Jürgen Çelik", "пароль-密码-🔑"},
      {"", ""},
  };
  for (const auto& [username, password] : pairs) {
    SCOPED_TRACE(username);
    ASSERT_TRUE(save_credentials(store, username, password));
    auto loaded = load_credentials(store);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, (Credentials{username, password}));
  }
}

// Both values are checked before anything is written. Even when only the password is refused, the
// user name entry still holds "old-user", not "new". The store failures below differ: there the
// user name is already written.
TEST(SaveCredentials, RefusedValuesLeaveBothEntriesAsTheyWere) {
  // 1280 ASCII bytes are 1280 UTF-16 units, the most accepted; 1281 is one over, and 641 emoji
  // below are 1282.
  const std::string at_limit(1280, 'u');
  const std::string past_limit(1281, 'u');
  // 640 emoji are 1280 UTF-16 units (2560 bytes) though 2560 bytes of UTF-8 as well; one
  // more passes the limit. 1280 two-byte letters are 1280 units, not 2560.
  std::string emoji_at_limit;
  for (int i = 0; i < 640; ++i) emoji_at_limit += "🔑";
  const std::string emoji_past_limit = emoji_at_limit + "🔑";
  std::string letters_at_limit;
  // Paired with the emoji user name, these pass although they are 2560 bytes of UTF-8. The limit
  // counts UTF-16 units, not the input's bytes.
  for (int i = 0; i < 1280; ++i) letters_at_limit += "é";

  struct Case {
    const char* name;
    std::string username;
    std::string password;
    const char* expected;  // none: the save succeeds
  };
  // Length failures end with this text after their prefix. The encoding cases already carry their
  // whole text in expected.
  const std::string too_long =
      "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  const Case cases[] = {
      {"both at the limit", at_limit, at_limit, nullptr},
      {"emoji at the limit", emoji_at_limit, letters_at_limit, nullptr},
      {"user name too long", past_limit, "new", "Failed to save username to keyring: "},
      {"password too long", "new", past_limit, "Failed to save password to keyring: "},
      {"emoji password too long", "new", emoji_past_limit, "Failed to save password to keyring: "},
      {"user name not UTF-8", "\xff", "new",
       "Failed to save username to keyring: Data is not UTF-8 encoded"},
      {"password not UTF-8", "new", "\xc0\x80",
       "Failed to save password to keyring: Data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    ASSERT_TRUE(save_credentials(store, "old-user", "old-pass"));
    auto saved = save_credentials(store, c.username, c.password);
    if (c.expected == nullptr) {
      ASSERT_TRUE(saved) << saved.error().display();
      // Entries is a std::map, so the comparison sees password before username, whatever order the
      // save wrote them in.
      EXPECT_EQ(store.entries(), (Entries{{"password", c.password}, {"username", c.username}}));
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), BrokerError::Kind::Config);
    // rfind from position 0 matches only at the start, which makes it a starts-with test.
    EXPECT_EQ(saved.error().text().rfind(c.expected, 0), 0u) << saved.error().text();
    // Only the length cases are compared in full, with too_long appended to their prefix.
    if (saved.error().text().find("UTF-8") == std::string::npos) {
      EXPECT_EQ(saved.error().text(), std::string(c.expected) + too_long);
    }
    EXPECT_EQ(store.entries(), (Entries{{"password", "old-pass"}, {"username", "old-user"}}));
  }
}

// Store failures, unlike refused values, happen during the writes. These go user name first, then
// password, and nothing is undone, so a failing password leaves the new user name beside the old
// password.
TEST(SaveCredentials, StoreFailuresStopAtTheFailingEntry) {
  struct Case {
    const char* failing;
    const char* expected;
    Entries after;
  };
  const Case cases[] = {
      // The password is never written once the user name fails.
      {"username",
       "config error: Failed to save username to keyring: Couldn't access platform secure storage: "
       "locked",
       {{"password", "old-pass"}, {"username", "old-user"}}},
      // A store failure on the password comes after the user name is written, which stays.
      {"password",
       "config error: Failed to save password to keyring: Couldn't access platform secure storage: "
       "locked",
       {{"password", "old-pass"}, {"username", "new-user"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    MemoryCredentialStore store;
    ASSERT_TRUE(save_credentials(store, "old-user", "old-pass"));
    // no_storage_access("locked") is what gives the expected texts their "Couldn't access platform
    // secure storage: locked" ending.
    store.fail_entry(c.failing, CredentialError::no_storage_access("locked"));
    auto saved = save_credentials(store, "new-user", "new-pass");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), c.expected);
    EXPECT_EQ(store.entries(), c.after);
  }
}

}  // namespace
}  // namespace orvantix::core
