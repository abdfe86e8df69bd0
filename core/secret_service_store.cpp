// Secret Service items through libsecret's synchronous password calls.
#include "core/secret_service_store.hpp"

#include <libsecret/secret.h>

namespace orvantix::core {
namespace {

// Lookups match on the two attributes only, whatever schema name an item was stored with.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "orvantix.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Takes ownership of `error`. Bus and transport failures, a locked keyring and a missing
// default collection all mean the store cannot be used at all.
CredentialError credential_error(GError* error) {
  std::string message = error->message != nullptr ? error->message : "unknown error";
  bool out_of_reach =
      error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR ||
      error->domain == G_SPAWN_ERROR ||
      (error->domain == SECRET_ERROR &&
       (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT));
  g_error_free(error);
  return out_of_reach ? CredentialError::no_storage_access(std::move(message))
                      : CredentialError::platform_failure(std::move(message));
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service) : service_(std::move(service)) {}

std::expected<std::string, CredentialError> SecretServiceStore::read(std::string_view entry) {
  std::string user(entry);
  GError* error = nullptr;
  // The binary call hands back the stored bytes as they are, so a secret that is not UTF-8
  // reaches the caller's check instead of vanishing into an empty answer.
  SecretValue* value =
      secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                         service_.c_str(), "user", user.c_str(), nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(credential_error(error));
  }
  if (value == nullptr) return std::unexpected(CredentialError::no_entry());
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  return secret;
}

std::expected<void, CredentialError> SecretServiceStore::write(std::string_view entry,
                                                               std::string_view secret) {
  std::string user(entry);
  std::string label = credential_target_name(entry, service_);
  // A value with an explicit length keeps every byte, a NUL inside the text included.
  SecretValue* value = secret_value_new(secret.empty() ? "" : secret.data(),
                                        static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  // An item with the same attributes is replaced, not duplicated.
  gboolean stored = secret_password_store_binary_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
      "service", service_.c_str(), "user", user.c_str(), nullptr);
  secret_value_unref(value);
  if (error != nullptr) return std::unexpected(credential_error(error));
  if (!stored) return std::unexpected(CredentialError::platform_failure("the item was not stored"));
  return {};
}

CredentialStore& platform_credential_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace orvantix::core
