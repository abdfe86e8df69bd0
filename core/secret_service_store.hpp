// The credential store on Linux: items of the freedesktop Secret Service, through libsecret.
#pragma once

#include <chrono>
#include <string>

#include "core/credentials.hpp"

namespace orvantix::core {

// How long one read or write may wait for the Secret Service. Long enough for the keyring's
// own unlock prompt, which is the trader's time; a store that has not answered by then is
// given up on, so no command waits on it for good.
inline constexpr std::chrono::milliseconds kSecretServiceAnswerLimit{30000};

// Each entry is an item in the default collection keyed by the attributes "service" and
// "user" (the entry name), labelled with its target name ("username.orvantix").
//
// Store failures become CredentialError values. No session bus, or none that can be found
// without starting one, and a bus on which no Secret Service runs are no_store, in words a
// trader reads; a store that does not answer within the limit, a locked one and any other
// bus or transport failure are no_storage_access; anything else is platform_failure with
// libsecret's message. The session bus is never autolaunched (dbus-launch, through the X
// server): only a bus named by DBUS_SESSION_BUS_ADDRESS or at $XDG_RUNTIME_DIR/bus is used.
class SecretServiceStore : public CredentialStore {
 public:
  // A service other than "orvantix" keeps test items apart from the program's own.
  explicit SecretServiceStore(std::string service = std::string(kCredentialService),
                              std::chrono::milliseconds answer_limit = kSecretServiceAnswerLimit);

  std::expected<std::string, CredentialError> read(std::string_view entry) override;
  std::expected<void, CredentialError> write(std::string_view entry,
                                             std::string_view secret) override;

 private:
  std::string service_;
  std::chrono::milliseconds answer_limit_;
};

}  // namespace orvantix::core
