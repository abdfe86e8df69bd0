// The client's shared error helpers: a kind with its text, errno's words, TWS's refusals.
#include "ibkr/tws/errors.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace orvantix::ibkr::tws {

ClientError make_error(ClientError::Kind kind, std::string text, int code) {
  return ClientError{kind, code, std::move(text)};
}

std::string errno_text(int error) { return std::strerror(error); }

ClientError refused(const TwsMessage& message) {
  return make_error(ClientError::Kind::Refused,
                    fmt::format("TWS error {}: {}", message.code, message.text), message.code);
}

}  // namespace orvantix::ibkr::tws
