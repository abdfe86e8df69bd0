// The settings model's defaults, names and diagnostic texts.
#include "core/config.hpp"

#include "core/debug_text.hpp"

namespace orvantix::core {

// Any value other than Ibkr gives "dxtrade". config_to_toml writes this name, and read_broker_type
// accepts exactly these two spellings back.
std::string_view broker_type_name(BrokerType type) {
  return type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

// A fresh list each call. read_config sets it before reading, so a file without "hotkeys" gets
// these, while an explicit empty list replaces them; config_to_toml writes `hotkeys = []` to keep
// that empty list.
std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {.key = "Shift+!", .action = "limit_buy", .quantity = 1.0},
      {.key = "Shift+@", .action = "limit_buy", .quantity = 2.0},
      {.key = "Alt+1", .action = "limit_sell", .quantity = 1.0, .price_offset = 0.05},
      {.key = "Alt+2", .action = "limit_sell", .quantity = 2.0, .price_offset = 0.05},
      {.key = "Shift+C", .action = "close_half"},
      {.key = "Shift+X", .action = "close_position"},
  };
}

// The enumerator spelling, capitalized, unlike the lowercase file spelling from broker_type_name.
void debug_append(std::string& out, BrokerType value) {
  out += value == BrokerType::Ibkr ? "Ibkr" : "Dxtrade";
}

void debug_append(std::string& out, const BrokerConfig& value) {
  // The user name and the password are left out on purpose.
  DebugStruct(out, "BrokerConfig")
      .field("broker_type", value.broker_type)
      .field("base_url", value.base_url)
      .field("gateway_address", value.gateway_address)
      .field("client_id", value.client_id)
      .finish();
}

void debug_append(std::string& out, const AccountConfig& value) {
  DebugStruct(out, "AccountConfig")
      .field("id", value.id)
      .field("allow_live", value.allow_live)
      .finish();
}

void debug_append(std::string& out, const TuiConfig& value) {
  DebugStruct(out, "TuiConfig")
      .field("refresh_ms", value.refresh_ms)
      .field("debug_log", value.debug_log)
      .finish();
}

void debug_append(std::string& out, const HotkeyBinding& value) {
  DebugStruct(out, "HotkeyBinding")
      .field("key", value.key)
      .field("action", value.action)
      .field("quantity", value.quantity)
      .field("price_offset", value.price_offset)
      .finish();
}

// Each field's text comes from the overloads above, so the broker part is written without the user
// name or the password.
void debug_append(std::string& out, const Config& value) {
  DebugStruct(out, "Config")
      .field("broker", value.broker)
      .field("account", value.account)
      .field("tui", value.tui)
      .field("hotkeys", value.hotkeys)
      .field("theme", value.theme)
      .finish();
}

}  // namespace orvantix::core
