// The credential store on Linux: items of the freedesktop Secret Service, through libsecret.
#pragma once

#include <string>

#include "core/credentials.hpp"

namespace orvantix::core {

// Each entry is an item in the default collection keyed by the attributes "service" and
// "user" (the entry name), labelled with its target name ("username.orvantix"). Store
// failures become CredentialError values: an unreachable or locked store is
// no_storage_access, any other failure platform_failure, both with libsecret's message.
class SecretServiceStore : public CredentialStore {
 public:
  // A service other than "orvantix" keeps test items apart from the program's own.
  explicit SecretServiceStore(std::string service = std::string(kCredentialService));

  std::expected<std::string, CredentialError> read(std::string_view entry) override;
  std::expected<void, CredentialError> write(std::string_view entry,
                                             std::string_view secret) override;

 private:
  std::string service_;
};

}  // namespace orvantix::core
