// The broker user name and password, kept in the platform's credential store, never in a file.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/broker_error.hpp"

namespace orvantix::core {

// Every entry lives under this service name, one entry per value.
inline constexpr std::string_view kCredentialService = "orvantix";
inline constexpr std::string_view kUsernameEntry = "username";
inline constexpr std::string_view kPasswordEntry = "password";
// A secret may take at most this many bytes encoded as UTF-16 (1280 code units), on every
// platform alike, so a value that one store accepts every store accepts.
inline constexpr std::size_t kSecretLimitBytes = 2560;

// "username.orvantix": the name that labels an entry in the store.
std::string credential_target_name(std::string_view entry,
                                   std::string_view service = kCredentialService);

// Why the store could not read or write an entry.
class CredentialError {
 public:
  enum class Kind { NoEntry, NoStore, NoStorageAccess, PlatformFailure, TooLong, BadEncoding };

  static CredentialError no_entry() { return {Kind::NoEntry, {}}; }
  // No store is running at all (no session bus, or no Secret Service on it): nothing can be
  // stored there, so nothing stored there can be lost either. `detail` says so to the trader.
  static CredentialError no_store(std::string detail) { return {Kind::NoStore, std::move(detail)}; }
  // `detail` is the platform's own description of why the store is out of reach.
  static CredentialError no_storage_access(std::string detail) {
    return {Kind::NoStorageAccess, std::move(detail)};
  }
  static CredentialError platform_failure(std::string detail) {
    return {Kind::PlatformFailure, std::move(detail)};
  }
  static CredentialError too_long() { return {Kind::TooLong, {}}; }
  static CredentialError bad_encoding() { return {Kind::BadEncoding, {}}; }

  Kind kind() const { return kind_; }

  // The store's description, the text that the load and save errors carry.
  std::string description() const;

  bool operator==(const CredentialError&) const = default;

 private:
  CredentialError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// One secret per entry name under one service. Implementations are safe to call from any
// thread; an entry that does not exist reads as CredentialError::no_entry(), never as "".
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual std::expected<std::string, CredentialError> read(std::string_view entry) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, CredentialError> write(std::string_view entry,
                                                     std::string_view secret) = 0;
};

// The store of the user who runs the program (the Secret Service on Linux).
CredentialStore& platform_credential_store();

struct Credentials {
  std::string username;
  std::string password;

  bool operator==(const Credentials&) const = default;
};

// Reads one entry alone, for a caller that needs one value whether or not the other exists.
// A missing entry is CredentialError::no_entry(), so the caller can tell it from a failure.
std::expected<std::string, CredentialError> read_credential(CredentialStore& store,
                                                            std::string_view entry);

// Reads the user name entry, then the password entry; the first failure ends the read with
// BrokerError::Config "Failed to load username from keyring: {}" or "Failed to load password
// from keyring: {}". Both entries must exist. Changes nothing.
BrokerResult<Credentials> load_credentials(CredentialStore& store);
BrokerResult<Credentials> load_credentials();

// Writes the user name entry, then the password entry, unchanged (empty texts included).
// Both values are checked against the size limit before either is written, so a refused
// value never leaves a new user name beside an old password. Fails with BrokerError::Config
// "Failed to save username to keyring: {}" (nothing written) or "Failed to save password to
// keyring: {}" (after a store failure on the password, the new user name stays written).
BrokerResult<void> save_credentials(CredentialStore& store, std::string_view username,
                                    std::string_view password);
BrokerResult<void> save_credentials(std::string_view username, std::string_view password);

// A store in memory, for tests of the code that loads and saves credentials.
class MemoryCredentialStore : public CredentialStore {
 public:
  std::expected<std::string, CredentialError> read(std::string_view entry) override;
  std::expected<void, CredentialError> write(std::string_view entry,
                                             std::string_view secret) override;

  // Every later read and write of `entry` fails with `error`, as a broken store would.
  void fail_entry(std::string_view entry, CredentialError error);
  // Sets a secret directly, bypassing every check (to plant a secret that is not UTF-8).
  void put(std::string_view entry, std::string secret);
  // The stored entries by name.
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> secrets_;
  std::map<std::string, CredentialError, std::less<>> failures_;
};

}  // namespace orvantix::core
