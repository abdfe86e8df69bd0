// The records some commands answer with or read: the state, the configuration dialog, a symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/json_fields.hpp"
#include "core/json_write.hpp"

namespace orvantix::app {

// "get_state": whether a session is open and the last snapshot.
struct StatePayload {
  bool connected = false;
  std::optional<std::string> account;  // the snapshot's current account id
  // The snapshot's number in the sequence of states written for the page, so the page can
  // tell it from the "state-update"s written before and after it.
  std::uint64_t seq = 0;
  std::optional<core::AppState> state;
  // What the gateway says of its own link while it is down; the key is left out while it is up.
  std::optional<std::string> gateway_trouble;
};

// {"connected":..,"account":..,"seq":..,"state":..}, absent values as null; with
// "gatewayTrouble":.. after them while the gateway's own link is down.
void write_json(core::JsonWriter& out, const StatePayload& value);

// The configuration as the page's dialog reads ("get_config") and writes ("save_config") it.
// The password only ever travels towards the native side.
struct ConfigPayload {
  std::string broker_type = "dxtrade";
  std::string base_url;
  std::string username;
  std::string password;
  std::string gateway_address;
  std::optional<std::int32_t> client_id;
  std::string account_id;
  bool allow_live = false;
  std::optional<std::string> theme;
};

// Every key in declaration order: "broker_type", "base_url", "username", "password",
// "gateway_address", "client_id", "account_id", "allow_live", "theme".
void write_json(core::JsonWriter& out, const ConfigPayload& value);

// Reads the dialog's record: "base_url", "username", "password", "account_id" and
// "allow_live" are required; an absent "broker_type" is "dxtrade", an absent
// "gateway_address" empty, an absent or null "client_id" (32-bit) and "theme" none. Other
// keys are ignored. Fails with the reader's reason ("missing field `allow_live`").
core::ReadResult<ConfigPayload> read_config_payload(const core::JsonValue& value);

// "search_symbol": the one instrument a query found.
struct SymbolInfo {
  std::string symbol;
  std::string description;
  std::optional<std::string> borrow_status;  // "ETB" or "HTB"
};

// {"symbol":..,"description":..,"borrow_status":..}; without a borrow status the key is left
// out, not written as null.
void write_json(core::JsonWriter& out, const SymbolInfo& value);

}  // namespace orvantix::app
