// Loading "config.toml" at start-up.
#include "gui/load_config.hpp"

#include <string>
#include <utility>

#include "core/config_file.hpp"
#include "core/config_path.hpp"
#include "core/diagnostics.hpp"
#include "core/utf8_text.hpp"

namespace orvantix::gui {

LoadedConfig load_config(core::CredentialStore& store) {
  auto path = core::config_path();
  if (!path) return {};
  // A FIFO, a device, a folder or an oversized file is no configuration, as a missing one is:
  // the start goes on without waiting for it.
  auto text = core::read_config_file(*path);
  if (!text || !*text || !core::is_valid_utf8(**text)) return {};
  auto config = core::parse_config(**text);
  if (!config) return {};

  std::optional<std::string> username = std::exchange(config->broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config->broker.password, std::nullopt);
  bool has_password = password && !password->empty();
  bool moved = false;
  if (has_password && username && !username->empty() &&
      core::save_credentials(store, *username, *password)) {
    moved = core::save_config_file(*config, *path).has_value();
  }
  return {std::move(config).value(), has_password && !moved};
}

LoadedConfig load_config() { return load_config(core::platform_credential_store()); }

void warn_password_left_in_file() {
  core::diag_line(
      "[config] config.toml still holds the broker password in plain text; saving the "
      "configuration "
      "dialog moves it to the credential store");
}

}  // namespace orvantix::gui
