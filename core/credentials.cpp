// Loading and saving the broker credentials through a CredentialStore, and the in-memory store.
#include "core/credentials.hpp"

#include <fmt/format.h>

#include "core/utf8_text.hpp"

namespace orvantix::core {
namespace {

// The limit and the encoding are checked here, once for every platform, before any store
// sees the value.
std::optional<CredentialError> check_secret(std::string_view secret) {
  // utf16_length yields no value when the text is not valid UTF-8, and that is reported as bad
  // encoding. Each UTF-16 code unit counts two bytes, so 1280 units (2560 bytes) pass and 1281
  // units (2562 bytes) are refused as too long. This check covers the user name as well as the
  // password.
  auto units = utf16_length(secret);
  if (!units) return CredentialError::bad_encoding();
  if (*units * 2 > kSecretLimitBytes) return CredentialError::too_long();
  return std::nullopt;
}

// A store failure passes through unchanged. A secret that comes back but is not UTF-8 becomes
// bad_encoding, so a value planted with MemoryCredentialStore::put never reaches a caller as text.
std::expected<std::string, CredentialError> read_text(CredentialStore& store,
                                                      std::string_view entry) {
  auto secret = store.read(entry);
  if (secret && !is_valid_utf8(*secret)) return std::unexpected(CredentialError::bad_encoding());
  return secret;
}

// With what = "load username from" and a missing entry, the text reads "Failed to load username
// from keyring: No matching entry found in secure storage".
BrokerError store_error(std::string_view what, const CredentialError& error) {
  return BrokerError::config(fmt::format("Failed to {} keyring: {}", what, error.description()));
}

}  // namespace

// Entry "username" under the default service gives "username.orvantix".
std::string credential_target_name(std::string_view entry, std::string_view service) {
  return fmt::format("{}.{}", entry, service);
}

std::string CredentialError::description() const {
  switch (kind_) {
    case Kind::NoEntry: return "No matching entry found in secure storage";
    // Both kinds give the same wording, so callers that need to tell them apart must use kind()
    // and not the text.
    case Kind::NoStore:
    case Kind::NoStorageAccess:
      return fmt::format("Couldn't access platform secure storage: {}", detail_);
    case Kind::PlatformFailure: return fmt::format("Platform secure storage failure: {}", detail_);
    case Kind::TooLong:
      return fmt::format(
          "Attribute 'password encoded as UTF-16' is longer than platform limit of {} chars",
          kSecretLimitBytes);
    case Kind::BadEncoding: return "Data is not UTF-8 encoded";
  }
  // Reached only when kind_ holds a value outside the listed kinds; the description is then empty.
  return {};
}

std::expected<std::string, CredentialError> read_credential(CredentialStore& store,
                                                            std::string_view entry) {
  return read_text(store, entry);
}

BrokerResult<Credentials> load_credentials(CredentialStore& store) {
  // The user name is read first, so when it fails the password entry is never read.
  auto username = read_text(store, kUsernameEntry);
  if (!username) return std::unexpected(store_error("load username from", username.error()));
  auto password = read_text(store, kPasswordEntry);
  if (!password) return std::unexpected(store_error("load password from", password.error()));
  return Credentials{std::move(*username), std::move(*password)};
}

BrokerResult<Credentials> load_credentials() {
  return load_credentials(platform_credential_store());
}

BrokerResult<void> save_credentials(CredentialStore& store, std::string_view username,
                                    std::string_view password) {
  // Both checks come before either write: a refused password must not leave a new user
  // name beside the old password.
  if (auto refused = check_secret(username))
    return std::unexpected(store_error("save username to", *refused));
  if (auto refused = check_secret(password))
    return std::unexpected(store_error("save password to", *refused));
  // Both values have passed check_secret by now. A store failure on the password write below still
  // leaves the new user name in place.
  if (auto written = store.write(kUsernameEntry, username); !written) {
    return std::unexpected(store_error("save username to", written.error()));
  }
  if (auto written = store.write(kPasswordEntry, password); !written) {
    return std::unexpected(store_error("save password to", written.error()));
  }
  return {};
}

BrokerResult<void> save_credentials(std::string_view username, std::string_view password) {
  return save_credentials(platform_credential_store(), username, password);
}

// A planted failure wins over a stored secret, and an absent entry is no_entry rather than an
// empty string, as CredentialStore requires.
std::expected<std::string, CredentialError> MemoryCredentialStore::read(std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto failure = failures_.find(entry); failure != failures_.end())
    return std::unexpected(failure->second);
  auto secret = secrets_.find(entry);
  if (secret == secrets_.end()) return std::unexpected(CredentialError::no_entry());
  return secret->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::write(std::string_view entry,
                                                                  std::string_view secret) {
  std::lock_guard lock(mutex_);
  // The failure is checked before storing, so an entry set to fail keeps whatever secret it had.
  if (auto failure = failures_.find(entry); failure != failures_.end())
    return std::unexpected(failure->second);
  secrets_.insert_or_assign(std::string(entry), std::string(secret));
  return {};
}

void MemoryCredentialStore::fail_entry(std::string_view entry, CredentialError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(std::string(entry), std::move(error));
}

// Skips both the failure table and check_secret, so a test can plant a value that write would
// store and read would refuse.
void MemoryCredentialStore::put(std::string_view entry, std::string secret) {
  std::lock_guard lock(mutex_);
  secrets_.insert_or_assign(std::string(entry), std::move(secret));
}

// A copy taken under the lock, so the caller can inspect it while other threads keep writing.
std::map<std::string, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return {secrets_.begin(), secrets_.end()};
}

}  // namespace orvantix::core
