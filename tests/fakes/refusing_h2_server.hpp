// RefusingH2Server: an HTTPS server on 127.0.0.1 that refuses every HTTP/2 stream and answers
// HTTP/1.1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fakes/test_tls.hpp"

namespace orvantix::fakes {

// A server that picks HTTP/2 whenever the client offers it and then resets each stream the
// client opens with REFUSED_STREAM, the HTTP/2 way of saying "not processed, try again";
// libcurl then sends the request again on a fresh connection by itself. A client that offers
// only HTTP/1.1 gets its request answered with 200 and "{}" and the connection closed.
// Each connection is served on a thread of its own; all end with the server.
class RefusingH2Server {
 public:
  explicit RefusingH2Server(TestTls tls = make_test_tls());
  ~RefusingH2Server();
  RefusingH2Server(const RefusingH2Server&) = delete;
  RefusingH2Server& operator=(const RefusingH2Server&) = delete;

  // "https://127.0.0.1:PORT".
  std::string base_url() const;
  const TestTls& tls() const { return tls_; }

  // HTTP/2 streams opened by the client (each one a request that reached the server), and
  // HTTP/1.1 requests read whole.
  std::size_t h2_streams() const;
  std::size_t http1_requests() const;

  struct Shared;

 private:
  TestTls tls_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvantix::fakes
