// The settings model kept in "config.toml": broker, account, display, hotkeys and theme.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantix::core {

enum class BrokerType { Dxtrade, Ibkr };

// "dxtrade" or "ibkr", the spelling the settings file and the page use.
std::string_view broker_type_name(BrokerType type);

struct BrokerConfig {
  BrokerType broker_type = BrokerType::Dxtrade;
  std::string base_url;
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  // Read only so that credentials typed into the file by hand can be moved into the
  // credential store; the writer never emits them.
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;

  bool operator==(const AccountConfig&) const = default;
};

// Read, kept and written back; nothing acts on them.
struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;

  bool operator==(const TuiConfig&) const = default;
};

// One trading hotkey. `key` and `action` are free text that only the page interprets.
struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;

  bool operator==(const HotkeyBinding&) const = default;
};

// A copy of a Config is a deep copy; the hotkey list keeps its order.
struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys;
  std::optional<std::string> theme;

  bool operator==(const Config&) const = default;
};

// The six bindings a configuration gets when its file names no "hotkeys": two limit buys,
// two limit sells 0.05 off the price, close half, close the whole position.
std::vector<HotkeyBinding> default_hotkeys();

// Diagnostic texts. BrokerConfig leaves out the user name and the password, so no
// diagnostic line can carry a credential.
void debug_append(std::string& out, BrokerType value);
void debug_append(std::string& out, const BrokerConfig& value);
void debug_append(std::string& out, const AccountConfig& value);
void debug_append(std::string& out, const TuiConfig& value);
void debug_append(std::string& out, const HotkeyBinding& value);
void debug_append(std::string& out, const Config& value);

}  // namespace orvantix::core
