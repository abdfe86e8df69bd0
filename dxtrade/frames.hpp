// parse_ws_frames: one text frame of the DXtrade stream into its tracking id and messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/messages.hpp"

namespace orvantix::dxtrade {

struct ParsedFrame {
  std::optional<std::string> tracking_id;  // 36 characters, when the frame carries one
  std::vector<WsMessage> messages;         // in frame order

  bool operator==(const ParsedFrame&) const = default;
};

// Reads one text frame. The server tracks message sizes, so a frame is a run of
// "<length>|<message>" with the length in UTF-16 code units: each message is taken whole,
// "|" inside its JSON included. A message that is not a JSON envelope (the handshake with the
// tracking id and its protocol fields, heartbeat pads) is split at "|" into parts. From the
// first length prefix that does not describe the text on, the rest of the frame is split at
// every "|" instead.
//
// Parts: empty ones and digit runs are skipped; the first 36-character run of hex digits
// and "-" is the tracking id; anything else is read as an envelope and decoded. A part that
// does not read is dropped, with a "[ws]" line under the debug switch. Never fails.
ParsedFrame parse_ws_frames(std::string_view frame);

}  // namespace orvantix::dxtrade
