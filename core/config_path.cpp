// The settings folder from the environment: APPDATA, else the XDG configuration folder.
#include "core/config_path.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/utf8_text.hpp"

namespace orvantix::core {
namespace {

std::optional<std::filesystem::path> folder_from(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  return std::filesystem::path(text);
}

std::optional<std::filesystem::path> settings_folder() {
  if (auto appdata = folder_from("APPDATA")) return appdata;
  // XDG tells readers to ignore a relative XDG_CONFIG_HOME.
  if (auto xdg = folder_from("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = folder_from("HOME")) return *home / ".config";
  return std::nullopt;
}

}  // namespace

BrokerResult<std::filesystem::path> config_path() {
  auto folder = settings_folder();
  if (!folder) return std::unexpected(BrokerError::config("Cannot determine APPDATA directory"));
  return *folder / "orvantix" / "config.toml";
}

}  // namespace orvantix::core
