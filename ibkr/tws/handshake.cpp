// The TWS handshake over a connected socket, before the reader thread takes the socket over.
#include "ibkr/tws/handshake.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "ibkr/tws/errors.hpp"
#include "ibkr/tws/versions.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr::tws {

ClientResult<Handshake> handshake(int fd, std::string_view address, Deadline deadline,
                                  std::chrono::milliseconds timeout) {
  // Every failure in this function becomes a Connect error with code 0, because the code argument
  // is left at its default.
  auto fail = [&](std::string text) {
    return std::unexpected(make_error(ClientError::Kind::Connect, std::move(text)));
  };
  std::string hello = encode_handshake(kMinServerVersion, kMaxServerVersion);
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE. A partial send counts as
  // failure, and there is no retry.
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    int error = errno;
    if (error == ECONNRESET || error == EPIPE)
      return fail(fmt::format("connection reset by {}", address));
    return fail(fmt::format("cannot send the handshake to {}: {}", address, errno_text(error)));
  }
  FrameReader frames;
  std::string buffer(4096, '\0');
  while (true) {
    // The outer result fails on an unreadable stream; an empty inner value means no whole frame is
    // buffered yet, so the loop polls for more bytes.
    auto frame = frames.next();
    if (!frame)
      return fail(fmt::format("unreadable handshake reply from {}: {}", address, frame.error()));
    if (*frame) {
      Frame& whole = **frame;
      if (!whole) continue;  // an unreadable frame is not the reply
      Fields& fields = *whole;
      // The reply is the server version followed by the connection time.
      if (fields.size() != 2) continue;  // TWS may send something else first
      int version = 0;
      // The whole field must be digits, so "176x" or an empty field fails, not just trailing
      // garbage.
      auto [end, error] =
          std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), version);
      if (error != std::errc{} || end != fields[0].data() + fields[0].size()) {
        return fail(fmt::format("unreadable server version \"{}\" from {}", fields[0], address));
      }
      // A negative version is treated as a redirect, with the second field as the target, and is
      // refused.
      if (version < 0) {
        return fail(
            fmt::format("TWS/Gateway at {} redirects to {}, which this client does not follow",
                        address, fields[1]));
      }
      if (version < kMinServerVersion || version > kMaxServerVersion) {
        return fail(
            fmt::format("TWS/Gateway at {} chose server version {}, outside the supported {}..{}",
                        address, version, kMinServerVersion, kMaxServerVersion));
      }
      // Bytes that arrived after the reply in the same read are handed on so the reader thread
      // does not lose them.
      return Handshake{version, fields[1], frames.take_rest()};
    }
    pollfd p{fd, POLLIN, 0};
    // poll_timeout turns the shared deadline into the remaining wait, so retries after EINTR do
    // not extend the total time.
    int ready = ::poll(&p, 1, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return fail(fmt::format("no handshake reply from TWS/Gateway at {} within {} ms", address,
                              millis(timeout)));
    }
    // Each read takes at most 4096 bytes, and FrameReader joins partial frames across reads.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      frames.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      // Worded so callers recognise a peer that hung up before the connection was ready.
      return fail(
          fmt::format("TWS/Gateway at {} closed the connection during the handshake (failed to "
                      "fill whole buffer)",
                      address));
    } else if (errno != EINTR) {
      int error = errno;
      if (error == ECONNRESET) {
        return fail(
            fmt::format("connection reset by TWS/Gateway at {} during the handshake", address));
      }
      return fail(fmt::format("handshake with {} failed: {}", address, errno_text(error)));
    }
  }
}

}  // namespace orvantix::ibkr::tws
