// TCP keepalive and the user time-out on one socket, so that a dead link ends its connection.
#pragma once

#include <expected>
#include <string>

#include "dxtrade/clocks.hpp"

namespace orvantix::dxtrade {

// Switches keepalive on for the connected or connecting TCP socket `fd` with the idle time,
// probe interval and probe count of `keepalive`, and sets its user time-out. The error names
// the option the kernel refused and why (a value out of its range, a socket that is not TCP);
// the options set before it stay set.
std::expected<void, std::string> apply_tcp_keepalive(int fd, const TcpKeepalive& keepalive);

}  // namespace orvantix::dxtrade
