// Reads back the keepalive options of this process's own sockets, to see what a client set.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvantix::dxtrade::testing {

// What the kernel holds for one socket; -1 where it could not be read.
struct KeepaliveReadBack {
  int enabled = -1;
  int idle = -1;
  int interval = -1;
  int probes = -1;
  int user_timeout_ms = -1;

  bool operator==(const KeepaliveReadBack&) const = default;
};

inline int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

inline KeepaliveReadBack read_keepalive(int fd) {
  return {int_option(fd, SOL_SOCKET, SO_KEEPALIVE), int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
          int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), int_option(fd, IPPROTO_TCP, TCP_KEEPCNT),
          int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)};
}

// This process's IPv4 sockets connected to `port`: the client ends of its connections there.
inline std::vector<int> sockets_connected_to(std::uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.sin_family != AF_INET)
      continue;
    if (ntohs(peer.sin_port) == port) found.push_back(fd);
  }
  return found;
}

}  // namespace orvantix::dxtrade::testing
