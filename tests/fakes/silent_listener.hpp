// SilentListener: a loopback port whose connects never complete, like a server that never answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvantix::fakes {

// A socket listening on 127.0.0.1 with a backlog of none, whose one queued connection is never
// accepted: the kernel drops every further SYN, so a client's connect waits until the client
// gives up, as it would for a host that has gone silent.
class SilentListener {
 public:
  // On 127.0.0.1 at a free port by default; another IPv4 address and port (the port of a server
  // on another loopback address, say) stand for a host's address that does not answer.
  explicit SilentListener(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://ADDRESS:PORT".
  std::string base_url() const;

 private:
  std::string address_;
  int listener_ = -1;
  std::vector<int> fillers_;  // the connection that fills the queue
  std::uint16_t port_ = 0;
};

}  // namespace orvantix::fakes
