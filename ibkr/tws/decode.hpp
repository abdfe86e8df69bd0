// Decoding of incoming TWS messages by the negotiated server version.
#pragma once

#include <expected>
#include <string>

#include "ibkr/tws/types.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr::tws {

// Decodes one message (its fields, message id first). Ids we have no use for come back as
// in::Unknown; surplus trailing fields are ignored, as TWS may append fields we do not read.
// A message that is too short or has a malformed number is an error naming the message.
std::expected<Incoming, std::string> decode_message(const Fields& fields, int server_version);

}  // namespace orvantix::ibkr::tws
