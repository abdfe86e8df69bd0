// WsEnvelope: the JSON envelope of one DXtrade stream message (type, account id, body).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace orvantix::dxtrade {

struct WsEnvelope {
  std::string type;            // "ACCOUNTS", "QUOTE", ...
  core::JsonValue account_id;  // null when the envelope has none
  core::JsonValue body;        // null when the envelope has none

  bool operator==(const WsEnvelope&) const = default;
};

// Reads one envelope from its JSON text: an object with "type" (a JSON string, required),
// "accountId" and "body" (any value, null when absent), other keys ignored; or an array of
// one to three elements in that order. White space may surround the value, nothing else.
// A repeated "type", "accountId" or "body" key fails; keys repeated deeper inside the body
// keep their last value. Nesting deeper than core::kMaxJsonDepth levels, the envelope itself
// counting as one, fails. The error is a one-line text for diagnostics.
std::expected<WsEnvelope, std::string> read_ws_envelope(std::string_view text);

}  // namespace orvantix::dxtrade
