// The TCP socket to TWS / IB Gateway: connecting to "host:port" and the options the connection
// relies on.
#pragma once

#include <chrono>
#include <string_view>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/deadline.hpp"

namespace orvantix::ibkr::tws {

// A blocking socket connected to "host:port" (a bracketed IPv6 host too) by `deadline`, trying
// every address the host resolves to. Fails with a Connect error whose text names the cause in
// words callers test for ("Connection refused", "connection reset"); `timeout` is the limit the
// text names when the deadline passes.
ClientResult<int> open_socket(std::string_view address, Deadline deadline,
                              std::chrono::milliseconds timeout);

// Sets what the connection relies on: no delay for small frames, keepalive probes that notice
// a gateway gone silent, and sends that block no longer than a request may wait.
void set_connection_options(int fd, const ClientSettings& settings);

}  // namespace orvantix::ibkr::tws
