// The client's errors that every part of it makes alike: a kind with its text, errno's words, TWS's
// refusals.
#pragma once

#include <string>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/types.hpp"

namespace orvantix::ibkr::tws {

ClientError make_error(ClientError::Kind kind, std::string text, int code = 0);

// The system's words for an errno value.
std::string errno_text(int error);

// TWS answered a request with an error message: "TWS error <code>: <text>".
ClientError refused(const TwsMessage& message);

// The TWS messages that end a request with an error; notices pass, as `value`.
template <class T>
ClientResult<T> refusal_or(const TwsMessage& message, T value) {
  if (message.is_notice()) return value;
  return std::unexpected(refused(message));
}

}  // namespace orvantix::ibkr::tws
