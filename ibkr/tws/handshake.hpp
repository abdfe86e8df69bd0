// The TWS handshake: our version range out, the negotiated server version and connection time back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/deadline.hpp"

namespace orvantix::ibkr::tws {

// What TWS answered to the handshake.
struct Handshake {
  int server_version = 0;       // the negotiated version every later message is read by
  std::string connection_time;  // as TWS sent it: "20250415 19:38:30 EST"
  std::string rest;             // bytes after the reply, for the reader thread
};

// Sends our version range and reads TWS's reply: the first frame of exactly two fields.
// Fails with a Connect error by `deadline`; `timeout` is the limit its text names.
ClientResult<Handshake> handshake(int fd, std::string_view address, Deadline deadline,
                                  std::chrono::milliseconds timeout);

}  // namespace orvantix::ibkr::tws
