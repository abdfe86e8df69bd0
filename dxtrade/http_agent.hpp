// HttpAgent: the one browser-like HTTP client of a DXtrade session: look-ups on libcurl, the
// calls that change something on a once-only transport of its own.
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
#include "dxtrade/unused_connection.hpp"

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

// A session's agent takes its limits and keepalive from the session's DxTradeClocks.
struct HttpAgentSettings {
  std::string user_agent{kBrowserUserAgent};
  // Each connection attempt; a request's own limits cut it shorter.
  std::chrono::milliseconds connect_timeout{30'000};
  // The whole-request limit of a call that names none of its own: from the first connect
  // attempt to the last byte of the answer, redirects included.
  std::chrono::milliseconds request_timeout{15'000};
  // On every socket the agent opens.
  TcpKeepalive keepalive;
  int max_redirects = 5;
  // Decoded answer bodies longer than this are not read.
  std::size_t body_limit = 10 * 1024 * 1024;
  // Idle connections kept for the next call; the server is one host, so one is enough.
  std::size_t idle_connections = 1;
  // How long a connection kept ready for the next Repeat::Never call waits unused before it is
  // replaced by a new one: below the idle limit of the usual servers and gateways for a
  // connection that has sent nothing (Apache's 20 s for the first byte of a request). One that
  // a server with a shorter limit closes is replaced as soon as it closes.
  std::chrono::milliseconds ready_connection_lifetime{15'000};
  // PEM certificates that replace the system's roots. Only tests set it, with their own CA;
  // peer and host verification stay on either way.
  std::optional<std::string> trusted_ca_pem;
  // Numeric addresses a host name stands for, in the order they are tried, in place of the
  // system's resolver, on both transports. Only tests set it, for names with several addresses.
  HostAddresses host_addresses;
};

// Whether a request may reach the server more than once.
enum class Repeat {
  // A call that changes something at the broker. libcurl sends a request again by itself when
  // a reused connection dies before any byte of the answer, and over HTTP/2 when the server
  // refuses its stream, which would book an order twice; such a call therefore goes out over
  // HTTP/1.1 on a connection of its own that is closed after it, and follows no redirect that
  // would send it again.
  Never,
  // A look-up, or a request whose repeat does no harm: it may go out on an idle connection.
  Safe,
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT" or "DELETE"
  std::string url;
  HeaderList headers;  // sent in this order; an empty value is sent as an empty header
  std::optional<std::string> body;
  Repeat repeat = Repeat::Never;
  // The whole-request limit, connect included; the agent's request_timeout when absent.
  std::optional<std::chrono::milliseconds> time_limit;
  // Each connect of this request (TCP and TLS), within the whole limit; the agent's
  // connect_timeout when absent. A call that runs out of it was not sent.
  std::optional<std::chrono::milliseconds> connect_limit;
};

// An answer: the final one when redirects were followed.
struct HttpResponse {
  long status = 0;
  std::string url;                             // the URL that gave this answer
  std::optional<std::string> redirected_from;  // the URL first asked, when redirects were followed
  // Set when a redirect led through or to another origin (scheme, host, port) than the first
  // URL's: the answer is not the first server's own, so nothing of the session is taken from it.
  bool from_other_origin = false;
  // A redirect that a Repeat::Never request did not follow, since following it would send the
  // request again: the server did not take the call here, so it counts as refused.
  bool redirect_not_followed = false;
  HeaderList headers;                     // of this answer only
  std::string body;                       // decoded bytes, as received
  std::optional<std::string> body_error;  // set when the body could not be read whole
};

// No answer at all: the client's own description of what went wrong, and how far the
// request got, which decides whether a call that changes something can have taken effect.
struct TransportFailure {
  std::string text;
  // False only when no byte of the request can have reached the server: no connection (DNS,
  // connect, TLS handshake), or a request the agent would not send. True once any byte of it
  // went out, or an earlier hop of its redirects was answered.
  bool request_sent = false;
  // The whole-request limit (or the connect time-out) ran out.
  bool timed_out = false;

  bool operator==(const TransportFailure&) const = default;
};

using HttpResult = std::expected<HttpResponse, TransportFailure>;

// Safe to use from several threads at once: each call runs on a connection of its own, and
// connections that fall idle are kept for the next Repeat::Safe call. Redirects are followed
// here, not by libcurl, so that credentials never travel to another origin:
// - at most `max_redirects` hops, http and https only, never from https to http;
// - once a hop leaves the first URL's origin (scheme, host, port), the Cookie, X-CSRF-Token
//   and Authorization headers are no longer sent, and a body that would have to be resent
//   there (307, 308) refuses the redirect;
// - 303, and 301/302 after a POST, continue as a GET without body, as browsers do;
// - a Repeat::Never request follows only those that continue as a GET: any other redirect
//   is its answer, marked redirect_not_followed.
// Every call ends within its whole-request limit.
// Proxy settings of the environment are never used. Answer bodies in gzip, deflate, br or
// zstd are decoded.
//
// Repeat::Never calls: the order of a trading key follows its pre-check at once, and a
// connection opened only then costs a TCP and a TLS handshake, two round trips, before its
// first byte leaves. So, once keep_ready_connection names the server, the agent holds one
// connection to it open ahead of time, TCP and TLS done, that has carried nothing: a
// Repeat::Never call to that origin takes it, checks that the server has not closed it or
// spoken on it meanwhile (else it is dropped unused and a fresh one opened, as with no ready
// one), and sends its request on it once; no code of ours or libcurl's ever writes the
// request a second time, and the connection is closed after the answer. A new one is made
// ready after each such call ends; an unused one is replaced after `ready_connection_lifetime`,
// before the server's own idle limit would close it, and at once when the server closes it
// all the same (its socket turns readable with nothing for us). These
// connections speak HTTP/1.1 through OpenSSL directly, not libcurl: libcurl (7.88) cannot
// open a connection now for a request later without sending one on it (a CONNECT_ONLY
// connection is never reused for a transfer, a transfer stopped before its request by
// PREREQFUNCTION closes its connection), and a connection it does reuse is one it may send
// the request on again. Their certificate store is built once per agent, that is per session,
// not once per connection; libcurl's own connections, of the look-ups and the pre-check, keep
// its cache of the store per easy handle (which it keeps only for a CA file, not a blob).
// The two transports read one set of rules (dxtrade/http_hop.hpp): the headers a hop sends,
// in order, and where a redirect leads; this class's send() follows redirects for both.
//
// Of Asio and Beast, the once-only path uses Beast's parser to read the answer. It writes the
// request itself, as request_headers lists it: Beast's serializer sends the fields in the
// order its container keeps, which puts a repeated name beside its first occurrence, so the
// caller's order would not be the order sent. It does not use Asio's resolver or its range
// connect:
// asio::connect over a resolver's results tries one address after another, each until it
// fails, so a host whose first address does not answer costs the call its whole limit and the
// order is never sent. Here the addresses are raced instead, a later one started while earlier
// ones are still pending (RFC 8305), on non-blocking sockets under one poll that the agent's
// end also cuts short. And Asio's resolver runs getaddrinfo on a thread that its io_context
// joins when it goes, so a lookup that hangs would hold up the session's end; here a lookup
// that outlasts its call is left to finish on a thread that holds nothing of the agent (no
// socket, no TLS object). The connections stay on OpenSSL itself rather than
// asio::ssl::stream: the deadlines by poll and the check that a held connection is still
// unused (reading only what is already there, such as TLS 1.3 tickets) work on the SSL object
// directly, where the stream would need an io_context per connection and gives nothing more
// towards sending once.
class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentSettings settings = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  HttpResult send(const HttpRequest& request) const;

  // Keeps a connection to the origin of `base_url` ready for the next Repeat::Never call, from
  // now until stop_ready_connection or the agent's end. Opening it happens on a thread of the
  // agent's own, which retries after a pause when the server cannot be reached.
  void keep_ready_connection(std::string_view base_url);
  // Closes the ready connection and opens none from now on, until keep_ready_connection again.
  void stop_ready_connection();
  // True once a ready connection is held, waiting at most `limit` for it: for callers that must
  // know the next change finds it ready.
  bool wait_for_ready_connection(std::chrono::milliseconds limit) const;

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
