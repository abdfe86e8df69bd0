// SilentListener: listen with no backlog, then fill the accept queue with one connection.
#include "tests/fakes/silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace orvantix::fakes {
namespace {

[[noreturn]] void give_up(const char* step) {
  fmt::print(stderr, "SilentListener: {} failed: {}\n", step, std::strerror(errno));
  std::abort();
}

sockaddr_in address_of(const std::string& text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) give_up("inet_pton");
  return address;
}

}  // namespace

SilentListener::SilentListener(const std::string& address_text, std::uint16_t port)
    : address_(address_text) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) give_up("socket");
  sockaddr_in address = address_of(address_, port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    give_up("bind");
  if (::listen(listener_, 0) != 0) give_up("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    give_up("getsockname");
  port_ = ntohs(address.sin_port);
  // Linux queues one connection beyond a backlog of none; once it is queued, the queue is full.
  // Where the kernel drops even that one's SYN (no SYN cookies), every connect hangs anyway,
  // so the filler's own connect is not waited for beyond a moment.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (filler < 0) give_up("socket");
  sockaddr_in target = address_of(address_, port_);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
      errno != EINPROGRESS) {
    give_up("connect");
  }
  pollfd wait{.fd = filler, .events = POLLOUT, .revents = 0};
  (void)::poll(&wait, 1, 1000);
  fillers_.push_back(filler);
}

SilentListener::~SilentListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string SilentListener::base_url() const {
  return fmt::format("http://{}:{}", address_, port_);
}

}  // namespace orvantix::fakes
