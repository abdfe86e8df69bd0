// apply_tcp_keepalive on real sockets: every option reaches the kernel, a refusal names it.
#include "dxtrade/tcp_keepalive.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dxtrade/socket_options.hpp"

namespace orvantix::dxtrade {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Owns one AF_INET socket of the given type and closes it on destruction, but only when socket()
// succeeded (fd at least 0). Copying is deleted so the descriptor is closed exactly once. Each
// test asserts fd() is non-negative before using it.
class OwnedSocket {
 public:
  explicit OwnedSocket(int type) : fd_(::socket(AF_INET, type, 0)) {}
  ~OwnedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Both settings go onto one socket in turn, so the second read-back also shows that a later apply
// replaces every earlier value. Each expected figure is the count of its own duration: 2 for 2s, 1
// for 1s, 5000 for 5000ms. A leading 1 is expected ahead of them.
TEST(TcpKeepalive, EveryValueReachesTheSocket) {
  OwnedSocket socket(SOCK_STREAM);
  ASSERT_GE(socket.fd(), 0);
  for (const TcpKeepalive& keepalive : {TcpKeepalive{}, TcpKeepalive{2s, 1s, 3, 5000ms}}) {
    ASSERT_TRUE(apply_tcp_keepalive(socket.fd(), keepalive).has_value());
    EXPECT_EQ(
        testing::read_keepalive(socket.fd()),
        (testing::KeepaliveReadBack{1, static_cast<int>(keepalive.idle.count()),
                                    static_cast<int>(keepalive.interval.count()), keepalive.probes,
                                    static_cast<int>(keepalive.user_timeout.count())}));
  }
}

// The defaults end a dead link's connection within about 30 s, quiet or not: the user
// time-out bounds unacknowledged data, and a quiet socket is ended at the first probe tick
// past it.
TEST(TcpKeepalive, TheDefaultsEndADeadLinkWithinAboutThirtySeconds) {
  // Each bound is checked on its own, so a change to any one default that pushes a sum past 30 s
  // fails here.
  const TcpKeepalive keepalive;
  EXPECT_LE(keepalive.user_timeout, 30s);
  EXPECT_LE(keepalive.idle + keepalive.interval * keepalive.probes, 30s);
  EXPECT_LE(keepalive.user_timeout + keepalive.interval, 30s);
}

// Each case breaks one value, and the error must name the refused option and, where given, its
// value. 1 << 40 ms does not fit an int, so the range check refuses it before any option is set.
// On a datagram socket TCP_KEEPIDLE is the option the error names.
TEST(TcpKeepalive, ARefusedValueNamesItsOption) {
  struct Case {
    std::string name;
    TcpKeepalive keepalive;
    int type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no probes", {.probes = 0}, SOCK_STREAM, "cannot set TCP_KEEPCNT to 0"},
      {"no idle time", {.idle = 0s}, SOCK_STREAM, "cannot set TCP_KEEPIDLE to 0"},
      {"no interval", {.interval = 0s}, SOCK_STREAM, "cannot set TCP_KEEPINTVL to 0"},
      {"negative user time-out",
       {.user_timeout = -1ms},
       SOCK_STREAM,
       "cannot set TCP_USER_TIMEOUT to -1"},
      {"beyond an int",
       {.user_timeout = std::chrono::milliseconds(1LL << 40)},
       SOCK_STREAM,
       "out of range"},
      {"not TCP", {}, SOCK_DGRAM, "cannot set TCP_KEEPIDLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedSocket socket(c.type);
    ASSERT_GE(socket.fd(), 0);
    // Each case gets a fresh socket, so a value that earlier cases left behind cannot hide a
    // refusal.
    auto applied = apply_tcp_keepalive(socket.fd(), c.keepalive);
    ASSERT_FALSE(applied.has_value());
    EXPECT_THAT(applied.error(), HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
