// Keeps the credential tests from ever waiting on a keyring prompt: the default collection's
// state checked before a test, and every prompt the keyring asks for dismissed and named.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvantix::core::keyring_test {

inline constexpr const char* kSecretsName = "org.freedesktop.secrets";

// What keeps the session's keyring from serving a test at once: no owner of the Secret
// Service's name, no collection behind the "default" alias, or a locked one (a write there
// would need a person to give a password). Empty when the default collection stands unlocked.
// Asks with auto-start off, so no keyring is ever started by asking, and with a bounded wait;
// an answer of another shape than the Secret Service's is a failure, not a crash.
inline std::string default_collection_problem(GDBusConnection* bus) {
  auto call = [bus](const char* path, const char* interface, const char* method,
                    GVariant* arguments, const char* answer, std::string& failure) -> GVariant* {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kSecretsName, path, interface, method, arguments, G_VARIANT_TYPE(answer),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (reply == nullptr) {
      failure = std::string(method) + " failed: " + error->message;
      g_error_free(error);
    }
    return reply;
  };
  std::string failure;
  GVariant* alias = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                         g_variant_new("(s)", "default"), "(o)", failure);
  if (alias == nullptr) return "the Secret Service does not answer: " + failure;
  const char* collection = nullptr;
  g_variant_get(alias, "(&o)", &collection);
  std::string path = collection;
  g_variant_unref(alias);
  if (path == "/") return "the keyring has no default collection";
  GVariant* locked =
      call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", failure);
  if (locked == nullptr) return "the default collection " + path + " does not answer: " + failure;
  GVariant* value = nullptr;
  g_variant_get(locked, "(v)", &value);
  bool is_locked =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(locked);
  return is_locked ? "the default collection " + path + " is locked" : "";
}

// While it lives, every prompt a Secret Service client of this process opens on the session
// bus is dismissed instead of shown, and its path kept. libsecret's synchronous calls open a
// prompt when the keyring answers Unlock, CreateItem or CreateCollection with one, and then
// wait for a person; dismissed, the prompt completes at once and the call fails. libsecret
// talks on the process's shared session connection, which is the one this filter sits on.
class PromptDismisser {
 public:
  PromptDismisser() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      failure_ = std::string("no session bus: ") + error->message;
      g_error_free(error);
      return;
    }
    // The filter may still be running on GDBus's thread when it is removed: it holds its own
    // share of the record, which GDBus lets go once the filter can no longer run.
    filter_ = g_dbus_connection_add_filter(
        bus_, &PromptDismisser::filter, new std::shared_ptr<Dismissed>(dismissed_),
        [](gpointer share) { delete static_cast<std::shared_ptr<Dismissed>*>(share); });
  }
  ~PromptDismisser() {
    if (bus_ == nullptr) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }
  PromptDismisser(const PromptDismisser&) = delete;
  PromptDismisser& operator=(const PromptDismisser&) = delete;

  GDBusConnection* bus() const { return bus_; }
  const std::string& failure() const { return failure_; }

  // The prompts dismissed so far, in order; each taken only once.
  std::vector<std::string> take_prompts() {
    std::lock_guard lock(dismissed_->mutex);
    return std::exchange(dismissed_->prompts, {});
  }

 private:
  struct Dismissed {
    std::mutex mutex;
    std::vector<std::string> prompts;  // guarded by mutex
  };

  // Runs on GDBus's worker thread for every message in and out; it owns `message`.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer share) {
    if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Secret.Prompt") != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "Prompt") != 0) {
      return message;
    }
    Dismissed& dismissed = **static_cast<std::shared_ptr<Dismissed>*>(share);
    {
      std::lock_guard lock(dismissed.mutex);
      dismissed.prompts.emplace_back(g_dbus_message_get_path(message));
    }
    // The same call (serial included, so the caller's reply still matches) as Dismiss, which
    // takes no arguments and ends the prompt with its Completed signal saying "dismissed".
    GDBusMessage* dismiss = g_dbus_message_copy(message, nullptr);
    g_object_unref(message);
    if (dismiss == nullptr) return nullptr;
    g_dbus_message_set_member(dismiss, "Dismiss");
    g_dbus_message_set_body(dismiss, nullptr);
    return dismiss;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::string failure_;
  std::shared_ptr<Dismissed> dismissed_ = std::make_shared<Dismissed>();
};

}  // namespace orvantix::core::keyring_test
