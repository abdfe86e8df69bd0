// The configuration commands: "get_config", "save_config", "save_theme", "get_hotkeys".
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/payloads.hpp"
#include "core/config_file.hpp"
#include "core/config_json.hpp"
#include "core/credentials.hpp"

namespace orvantix::app::commands {
namespace {

core::CredentialStore& credential_store(const CommandContext& context) {
  return context.credentials ? *context.credentials : core::platform_credential_store();
}

// REQUIRES: gui->config_file is held, and gui->config is not.
core::BrokerResult<void> write_config_file(const CommandContext& context,
                                           const core::Config& content) {
  return context.write_config ? context.write_config(content) : core::save_config_file(content);
}

// Whether the store holds a user name entry that an empty one would replace. Asked only when
// no password entry is stored; a store that cannot say counts as holding one, so that the
// save goes to the store and its answer decides.
bool stored_user_name_to_keep(core::CredentialStore& store) {
  auto stored = core::read_credential(store, core::kUsernameEntry);
  if (stored) return true;
  const auto kind = stored.error().kind();
  return kind != core::CredentialError::Kind::NoEntry &&
         kind != core::CredentialError::Kind::NoStore;
}

CommandReply failed_to_save_config(const core::BrokerError& error) {
  return std::unexpected(fmt::format("Failed to save config: {}", error.display()));
}

CommandReply failed_to_save_credentials(const core::BrokerError& error) {
  return std::unexpected(fmt::format("Failed to save credentials: {}", error.display()));
}

}  // namespace

CommandReply get_config(const CommandContext& context, const CommandArgs&) {
  ConfigPayload payload;
  // The user name entry alone: a missing or broken password entry must not blank a stored
  // user name, which the dialog's next save would then overwrite with "". Read before the
  // lock: the credential store may keep us waiting, and "save_theme" must not wait with it.
  if (auto username = core::read_credential(credential_store(context), core::kUsernameEntry)) {
    payload.username = std::move(*username);
  }
  {
    auto config = context.gui->config.lock();
    if (const auto& loaded = *config) {
      payload.broker_type = core::broker_type_name(loaded->broker.broker_type);
      payload.base_url = loaded->broker.base_url;
      payload.gateway_address = loaded->broker.gateway_address.value_or("");
      payload.client_id = loaded->broker.client_id;
      payload.account_id = loaded->account.id.value_or("");
      payload.allow_live = loaded->account.allow_live;
      payload.theme = loaded->theme;
    }
  }
  return json_text(payload);
}

CommandReply save_config(const CommandContext& context, const CommandArgs& args) {
  auto argument = args.object("config");
  if (!argument) return std::unexpected(argument.error());
  auto payload = read_config_payload(**argument);
  if (!payload) return std::unexpected(args.invalid("config", payload.error()));

  // An empty password keeps the stored one. Only the password entry is read: a missing
  // entry counts as empty, but any other failure stops the save, because writing "" then
  // would wipe a password that exists and could merely not be read.
  core::CredentialStore& store = credential_store(context);
  std::string password = payload->password;
  bool store_needed = true;
  if (password.empty()) {
    auto stored = core::read_credential(store, core::kPasswordEntry);
    if (stored) {
      password = std::move(*stored);
    } else if (stored.error().kind() == core::CredentialError::Kind::NoEntry ||
               stored.error().kind() == core::CredentialError::Kind::NoStore) {
      // Two empty fields and no stored login: there is nothing to keep, and a settings save
      // (an Interactive Brokers one, which needs no login) must not fail on a desktop
      // without a credential store. A store that is not running holds nothing.
      store_needed = !payload->username.empty() || stored_user_name_to_keep(store);
    } else {
      return failed_to_save_credentials(core::BrokerError::config(
          fmt::format("Failed to load password from keyring: {}", stored.error().description())));
    }
  }
  if (store_needed) {
    if (auto saved = core::save_credentials(store, payload->username, password); !saved)
      return failed_to_save_credentials(saved.error());
  }

  core::Config next;
  {
    // From the copy of the loaded configuration to the replace: a theme saved in between
    // would otherwise be lost from memory and file alike.
    std::lock_guard file(context.gui->config_file);
    {
      auto config = context.gui->config.lock();
      if (const auto& loaded = *config) {
        next.hotkeys = loaded->hotkeys;
        next.theme = loaded->theme;
      }
    }
    // The dialog's "theme" is not used: the theme belongs to "save_theme".
    next.broker.broker_type =
        payload->broker_type == "ibkr" ? core::BrokerType::Ibkr : core::BrokerType::Dxtrade;
    next.broker.base_url = payload->base_url;
    if (!payload->gateway_address.empty()) next.broker.gateway_address = payload->gateway_address;
    next.broker.client_id = payload->client_id;
    if (!payload->account_id.empty()) next.account.id = payload->account_id;
    next.account.allow_live = payload->allow_live;
    next.tui = core::TuiConfig{};  // the display table's defaults, whatever was loaded

    if (auto written = write_config_file(context, next); !written)
      return failed_to_save_config(written.error());
    context.gui->config.set(std::move(next));
  }
  context.shell->emit("hotkeys-updated", std::nullopt, Delivery::Always);
  return null_reply();
}

CommandReply get_hotkeys(const CommandContext& context, const CommandArgs&) {
  std::vector<core::HotkeyBinding> hotkeys;
  {
    auto config = context.gui->config.lock();
    if (*config) hotkeys = (*config)->hotkeys;
  }
  return json_text(hotkeys);
}

CommandReply save_theme(const CommandContext& context, const CommandArgs& args) {
  auto theme = args.text("theme");
  if (!theme) return std::unexpected(theme.error());

  // The file gets the content decided here, and saves reach it in the order they changed the
  // configuration; the write itself comes after the configuration's lock is let go.
  std::lock_guard file(context.gui->config_file);
  core::Config content;
  {
    auto config = context.gui->config.lock();
    if (!*config) return null_reply();  // nowhere to keep it
    core::Config& loaded = **config;
    if (theme->empty() || *theme == "default") {
      loaded.theme.reset();
    } else {
      loaded.theme = std::move(*theme);
    }
    content = loaded;
  }
  // A failed write keeps the new theme in memory all the same.
  if (auto written = write_config_file(context, content); !written)
    return failed_to_save_config(written.error());
  return null_reply();
}

}  // namespace orvantix::app::commands
