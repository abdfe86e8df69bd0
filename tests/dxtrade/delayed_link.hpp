// A client and a server network namespace joined by a link with a set round trip.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "tests/dxtrade/net_namespace.hpp"

namespace orvantix::dxtrade::testing {

// The benchmarking range: meaningful only inside the namespaces made here.
inline constexpr const char* kLinkClientAddress = "198.18.0.1";
inline constexpr const char* kLinkServerAddress = "198.18.0.2";

// The link: a TUN device in each namespace, the two joined by this process, which hands each IP
// packet from one to the other half a round trip after it came (tc netem would do it in the
// kernel, which this machine's kernel lacks). Every packet waits, the TCP handshake's too.
// Its two threads end when it is destroyed.
class DelayedLink {
 public:
  using Clock = std::chrono::steady_clock;

  DelayedLink(int client_tun, int server_tun, std::chrono::microseconds one_way)
      : client_(client_tun), server_(server_tun) {
    to_server_ = std::thread([this, one_way] { pump(client_, server_, one_way); });
    to_client_ = std::thread([this, one_way] { pump(server_, client_, one_way); });
  }
  ~DelayedLink() {
    stop_ = true;
    to_server_.join();
    to_client_.join();
    close(client_);
    close(server_);
  }
  DelayedLink(const DelayedLink&) = delete;
  DelayedLink& operator=(const DelayedLink&) = delete;

 private:
  void pump(int from, int to, std::chrono::microseconds one_way) {
    std::deque<std::pair<Clock::time_point, std::string>> queue;
    std::array<char, 65536> packet{};
    while (!stop_) {
      auto wait = std::chrono::microseconds(20'000);
      if (!queue.empty()) {
        wait = std::max(std::chrono::microseconds(0),
                        std::chrono::duration_cast<std::chrono::microseconds>(queue.front().first -
                                                                              Clock::now()));
      }
      timespec timeout{static_cast<time_t>(wait.count() / 1'000'000),
                       static_cast<long>(wait.count() % 1'000'000) * 1000};
      pollfd readable{from, POLLIN, 0};
      if (ppoll(&readable, 1, &timeout, nullptr) > 0) {
        for (ssize_t got; (got = read(from, packet.data(), packet.size())) > 0;) {
          queue.emplace_back(Clock::now() + one_way,
                             std::string(packet.data(), static_cast<std::size_t>(got)));
        }
      }
      while (!queue.empty() && queue.front().first <= Clock::now()) {
        (void)!write(to, queue.front().second.data(), queue.front().second.size());
        queue.pop_front();
      }
    }
  }

  int client_;
  int server_;
  std::atomic<bool> stop_{false};
  std::thread to_server_;
  std::thread to_client_;
};

// A TUN device named `name` in the namespace of the calling thread, read without blocking.
inline int open_tun(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Two fresh namespaces, the client at kLinkClientAddress and the server at kLinkServerAddress,
// each with its loopback up, and the link between them. The link goes first when this goes, so
// its threads never write to a device whose namespace has gone.
struct LinkedNamespaces {
  NetNamespace client;
  NetNamespace server;
  std::unique_ptr<DelayedLink> link;
};

// Fails with a line saying why: not root, or no TUN device.
inline std::expected<LinkedNamespaces, std::string> linked_namespaces(
    std::chrono::milliseconds round_trip) {
  auto client = NetNamespace::create();
  auto server = NetNamespace::create();
  if (!client || !server) return std::unexpected("cannot make network namespaces (root needed)");
  int client_tun = -1;
  int server_tun = -1;
  {
    auto inside = client->enter();
    client_tun = open_tun("dxc0");
  }
  {
    auto inside = server->enter();
    server_tun = open_tun("dxs0");
  }
  if (client_tun < 0 || server_tun < 0) {
    std::string failure = std::string("cannot make TUN devices: ") + std::strerror(errno);
    if (client_tun >= 0) close(client_tun);
    if (server_tun >= 0) close(server_tun);
    return std::unexpected(failure);
  }
  auto link = std::make_unique<DelayedLink>(
      client_tun, server_tun,
      std::chrono::duration_cast<std::chrono::microseconds>(round_trip) / 2);
  for (const auto& step :
       {client->ip({"link", "set", "lo", "up"}),
        client->ip({"addr", "add", kLinkClientAddress, "peer", kLinkServerAddress, "dev", "dxc0"}),
        client->ip({"link", "set", "dxc0", "up"}), server->ip({"link", "set", "lo", "up"}),
        server->ip({"addr", "add", kLinkServerAddress, "peer", kLinkClientAddress, "dev", "dxs0"}),
        server->ip({"link", "set", "dxs0", "up"})}) {
    if (!step) return std::unexpected(step.error());
  }
  return LinkedNamespaces{std::move(*client), std::move(*server), std::move(link)};
}

}  // namespace orvantix::dxtrade::testing
