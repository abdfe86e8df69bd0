// HttpAgent: the one browser-like HTTP client of a DXtrade session, on libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/tcp_keepalive.hpp"

namespace orvantix::dxtrade {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

// One header as it goes out or comes back; repeated names are separate entries.
struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

// Headers in the order they are sent or were received.
using HeaderList = std::vector<HttpHeader>;

struct HttpAgentSettings {
  std::string user_agent{kBrowserUserAgent};
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that receives nothing for this long fails (whole seconds; below one counts as one).
  std::chrono::milliseconds stall_timeout{60'000};
  // The longest one hop of a request may take, answer included.
  std::chrono::milliseconds request_timeout{120'000};
  // On every socket the agent opens.
  TcpKeepalive keepalive;
  int max_redirects = 5;
  // Decoded answer bodies longer than this are not read.
  std::size_t body_limit = 10 * 1024 * 1024;
  // Idle connections kept for the next call; the server is one host, so one is enough.
  std::size_t idle_connections = 1;
  // PEM certificates that replace the system's roots. Only tests set it, with their own CA;
  // peer and host verification stay on either way.
  std::optional<std::string> trusted_ca_pem;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT" or "DELETE"
  std::string url;
  HeaderList headers;  // sent in this order; an empty value is sent as an empty header
  std::optional<std::string> body;
};

// An answer: the final one when redirects were followed.
struct HttpResponse {
  long status = 0;
  std::string url;                             // the URL that gave this answer
  std::optional<std::string> redirected_from;  // the URL first asked, when redirects were followed
  // Set when a redirect led through or to another origin (scheme, host, port) than the first
  // URL's: the answer is not the first server's own, so nothing of the session is taken from it.
  bool from_other_origin = false;
  HeaderList headers;                          // of this answer only
  std::string body;                            // decoded bytes, as received
  std::optional<std::string> body_error;       // set when the body could not be read whole
};

// No answer at all: the client's own description of what went wrong.
struct TransportFailure {
  std::string text;

  bool operator==(const TransportFailure&) const = default;
};

using HttpResult = std::expected<HttpResponse, TransportFailure>;

// Safe to use from several threads at once: each call runs on a connection of its own, and
// connections that fall idle are kept for the next call. Redirects are followed here, not by
// libcurl, so that credentials never travel to another origin:
// - at most `max_redirects` hops, http and https only, never from https to http;
// - once a hop leaves the first URL's origin (scheme, host, port), the Cookie, X-CSRF-Token
//   and Authorization headers are no longer sent, and a body that would have to be resent
//   there (307, 308) refuses the redirect;
// - 303, and 301/302 after a POST, continue as a GET without body, as browsers do.
// Proxy settings of the environment are never used. Answer bodies in gzip, deflate, br or
// zstd are decoded.
class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentSettings settings = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  HttpResult send(const HttpRequest& request) const;

  const HttpAgentSettings& settings() const;

 private:
  struct Pool;
  HttpAgentSettings settings_;
  std::unique_ptr<Pool> pool_;
};

// A query value percent-encoded as one query component: everything but letters, digits and
// "-._~" is escaped, so no value can add or change a key.
std::string query_encode(std::string_view value);

// True when `url` is plain http to a host other than this machine's loopback ("localhost",
// 127.0.0.0/8 or ::1 as written in the URL), and for an http URL whose host cannot be read:
// what goes there crosses the network in the clear.
bool plain_http_beyond_loopback(std::string_view url);

// True for printable ASCII (space to tilde). Text the server hands us is let into a header
// only when this holds, so no server text can add a header line.
bool is_header_safe(std::string_view text);

}  // namespace orvantix::dxtrade
