// Secret Service items through libsecret, each call bounded in time on a main context of its own.
#include "core/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

enum class Operation { Read, Write };

// What a failure means for the trader's login, which is all the trader needs from it.
std::string_view consequence(Operation operation) {
  return operation == Operation::Read ? "so no saved login can be read"
                                      : "so the login cannot be kept";
}

CredentialError no_session_bus(Operation operation) {
  return CredentialError::no_store(fmt::format(
      "no credential store is running (there is no session bus for a Secret Service such as "
      "GNOME Keyring), {}",
      consequence(operation)));
}

CredentialError no_secret_service(Operation operation) {
  return CredentialError::no_store(fmt::format(
      "no credential store is running (no Secret Service such as GNOME Keyring on the session "
      "bus), {}",
      consequence(operation)));
}

CredentialError no_answer(Operation operation) {
  // A write that got no answer may have reached the store all the same.
  return CredentialError::no_storage_access(
      fmt::format("the credential store (the Secret Service) did not answer in time, {}",
                  operation == Operation::Read ? consequence(operation)
                                               : "so whether the login was kept is unknown"));
}

// GLib takes the session bus from DBUS_SESSION_BUS_ADDRESS, else from $XDG_RUNTIME_DIR/bus,
// else it runs dbus-launch, which starts a bus through the X server (or fails with "Failed to
// execute child process"): a process the trader never asked for, that may hang on the X
// server. So a bus is only used where GLib will find it without that last step; an explicit
// "autolaunch:" address is the same step and is refused alike.
bool session_bus_without_autolaunch() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr) {
    return *address != '\0' &&
           std::string_view(address).find("autolaunch:") == std::string_view::npos;
  }
  // The same runtime folder GLib's own lookup reads: the first answer is kept for the process.
  gchar* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
  bool present = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return present;
}

bool means_no_secret_service(const GError* error) {
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:  // nothing owns the name and nothing can be started
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    // The bus knows a Secret Service to start, but it did not start.
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
    default: return false;
  }
}

// The bus's own time-outs, which come before the answer limit when that is the longer.
bool means_no_answer(const GError* error) {
  if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_TIMED_OUT;
  return error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
          error->code == G_DBUS_ERROR_TIMED_OUT);
}

// Takes ownership of `error`. Bus and transport failures, a locked keyring and a missing
// default collection all mean the store cannot be used at all.
CredentialError credential_error(GError* error, Operation operation) {
  std::optional<CredentialError> known;
  if (error->domain == G_IO_ERROR &&
      (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED)) {
    known = no_session_bus(operation);  // the bus's socket is gone, or nothing listens on it
  } else if (error->domain == G_SPAWN_ERROR) {
    known = no_session_bus(operation);
  } else if (means_no_secret_service(error)) {
    known = no_secret_service(operation);
  } else if (means_no_answer(error)) {
    known = no_answer(operation);
  }
  if (known) {
    g_error_free(error);
    return std::move(*known);
  }
  std::string message = error->message != nullptr ? error->message : "unknown error";
  bool out_of_reach =
      error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR ||
      (error->domain == SECRET_ERROR &&
       (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT));
  g_error_free(error);
  return out_of_reach ? CredentialError::no_storage_access(std::move(message))
                      : CredentialError::platform_failure(std::move(message));
}

// Where an asynchronous call leaves its result. Lives on the heap: a call given up on keeps
// it, as its callback may still come (into a context nobody runs again, so it never does).
struct CallResult {
  GAsyncResult* result = nullptr;
};

void keep_result(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<CallResult*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Runs one asynchronous libsecret call to its end or to `limit`, whichever comes first, on a
// main context of this thread's own, so the call never needs the GTK main loop and never
// waits past the limit: libsecret's synchronous calls wait as long as the Secret Service or
// its unlock prompt takes. At the limit the call is cancelled (which dismisses a prompt it
// opened); one that does not end at once on that (a bus that never completes its handshake)
// is left behind. Returns the result to finish the call with, owned by the caller, or null
// when there was none within the limit.
template <typename Start>
GAsyncResult* call_within(std::chrono::milliseconds limit, Start start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto* call = new CallResult;
  start(cancellable, &keep_result, call);

  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context);
  while (call->result == nullptr && !expired) g_main_context_iteration(context, TRUE);
  GAsyncResult* result = std::exchange(call->result, nullptr);
  if (result == nullptr) {
    g_cancellable_cancel(cancellable);
    // A call that honours the cancel ends through what is ready now; whatever it ends with
    // came too late. One that does not end keeps `call` for the callback that may come.
    while (call->result == nullptr && g_main_context_iteration(context, FALSE)) {
    }
    if (call->result != nullptr) {
      g_object_unref(call->result);
      delete call;
    }
  } else {
    delete call;
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  g_object_unref(cancellable);
  g_main_context_unref(context);
  return result;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service, std::chrono::milliseconds answer_limit)
    : service_(std::move(service)), answer_limit_(answer_limit) {}

std::expected<std::string, CredentialError> SecretServiceStore::read(std::string_view entry) {
  if (!session_bus_without_autolaunch()) return std::unexpected(no_session_bus(Operation::Read));
  std::string user(entry);
  // libsecret copies the attributes when the call starts.
  GAsyncResult* result = call_within(
      answer_limit_, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_lookup(credential_schema(), cancellable, done, data, "service",
                               service_.c_str(), "user", user.c_str(), nullptr);
      });
  if (result == nullptr) return std::unexpected(no_answer(Operation::Read));
  GError* error = nullptr;
  // The binary finish hands back the stored bytes as they are, so a secret that is not UTF-8
  // reaches the caller's check instead of vanishing into an empty answer.
  SecretValue* value = secret_password_lookup_binary_finish(result, &error);
  g_object_unref(result);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(credential_error(error, Operation::Read));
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
  if (!session_bus_without_autolaunch()) return std::unexpected(no_session_bus(Operation::Write));
  std::string user(entry);
  std::string label = credential_target_name(entry, service_);
  // A value with an explicit length keeps every byte, a NUL inside the text included.
  SecretValue* value = secret_value_new(secret.empty() ? "" : secret.data(),
                                        static_cast<gssize>(secret.size()), "text/plain");
  // An item with the same attributes is replaced, not duplicated. libsecret takes its own
  // reference to the value and copies the texts when the call starts.
  GAsyncResult* result = call_within(
      answer_limit_, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_store_binary(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                     value, cancellable, done, data, "service", service_.c_str(),
                                     "user", user.c_str(), nullptr);
      });
  secret_value_unref(value);
  if (result == nullptr) return std::unexpected(no_answer(Operation::Write));
  GError* error = nullptr;
  gboolean stored = secret_password_store_finish(result, &error);
  g_object_unref(result);
  if (error != nullptr) return std::unexpected(credential_error(error, Operation::Write));
  if (!stored) return std::unexpected(CredentialError::platform_failure("the item was not stored"));
  return {};
}

CredentialStore& platform_credential_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace orvantix::core
