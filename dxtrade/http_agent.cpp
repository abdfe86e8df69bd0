// HttpAgent: the redirect loop and the rules of a call, over its two transports (libcurl for
// the look-ups, the agent's own once-only path for the calls that change something).
#include "dxtrade/http_agent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "dxtrade/curl_transport.hpp"
#include "dxtrade/http_hop.hpp"
#include "dxtrade/once_transport.hpp"
#include "dxtrade/unused_connection.hpp"

namespace orvantix::dxtrade {
namespace {

// libcurl must be set up before any handle is made; call_once runs the set-up once per process,
// even when several agents are built at the same time on different threads.
void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A host as libcurl gives it back: names in lower case, IPv6 addresses in brackets.
bool is_loopback_host(std::string_view host) {
  // Only lower case needs checking, since origin_of lowers the host before it gets here.
  if (host == "localhost") return true;
  // The brackets are stripped before inet_pton, so "[::1]" is parsed as "::1" and counts as
  // loopback.
  if (host.starts_with('[') && host.ends_with(']')) {
    std::string address(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  std::string address(host);
  in_addr v4{};
  return inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

// Members are destroyed in reverse order, so ready stops first, while maker and the curl handles
// still exist.
struct HttpAgent::Pool {
  explicit Pool(const HttpAgentSettings& settings)
      : curl(settings.idle_connections),
        maker(settings.trusted_ca_pem, settings.keepalive, settings.host_addresses),
        ready(maker, settings.connect_timeout, settings.ready_connection_lifetime) {}

  transport::CurlHandles curl;
  ConnectionMaker maker;
  transport::ReadyConnections ready;  // declared after maker, which it uses until its thread ends
};

// The pool is built from settings_, not from the moved-from parameter; this works because
// settings_ is declared before pool_.
HttpAgent::HttpAgent(HttpAgentSettings settings) : settings_(std::move(settings)) {
  global_curl_init();
  pool_ = std::make_unique<Pool>(settings_);
}

// A URL that does not parse, or whose scheme is not http or https, is ignored without any error.
void HttpAgent::keep_ready_connection(std::string_view base_url) {
  using namespace transport;
  auto origin = origin_of(std::string(base_url));
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return;
  pool_->ready.keep(endpoint_of(*origin));
}

void HttpAgent::stop_ready_connection() { pool_->ready.stop(); }

bool HttpAgent::wait_for_ready_connection(std::chrono::milliseconds limit) const {
  return pool_->ready.wait_for_held(limit);
}

HttpAgent::~HttpAgent() = default;

const HttpAgentSettings& HttpAgent::settings() const { return settings_; }

// Each pass of the loop below is one hop, on one of the two transports; redirects are judged here,
// so the same rules hold for both transports.
HttpResult HttpAgent::send(const HttpRequest& request) const {
  using namespace transport;
  // Any bad header stops the call before a connection opens, so request_sent keeps its default of
  // false. A name must not hold ':' or ';', and neither name nor value may hold CR, LF or NUL.
  for (const auto& header : request.headers) {
    if (header.name.empty() || !fits_on_header_line(header.name) ||
        header.name.find_first_of(":;") != std::string::npos ||
        !fits_on_header_line(header.value)) {
      return std::unexpected(TransportFailure{
          fmt::format("request to {} not sent: header {:?} holds characters a header may not hold",
                      request.url, header.name)});
    }
  }
  auto first_origin = origin_of(request.url);
  if (!first_origin) {
    return std::unexpected(TransportFailure{fmt::format("invalid URL {:?}", request.url)});
  }

  using Clock = std::chrono::steady_clock;
  const auto limit = request.time_limit.value_or(settings_.request_timeout);
  // The request can only shorten the agent's connect limit: if the request asks for 60 s and the
  // setting is 30 s, 30 s is used.
  const auto connect_limit = std::min(settings_.connect_timeout,
                                      request.connect_limit.value_or(settings_.connect_timeout));
  const bool once = request.repeat == Repeat::Never;
  // This guard ends the change turn on every return below, whether the call succeeds, fails or is
  // refused.
  struct ChangeTurn {
    ReadyConnections* ready;
    ~ChangeTurn() {
      if (ready != nullptr) ready->end_change();
    }
  } turn{once ? &pool_->ready : nullptr};
  if (once) pool_->ready.begin_change();
  const auto started = Clock::now();
  const auto deadline = started + limit;
  Hop hop{request.method, request.url, request.headers, request.body};
  Origin hop_origin = *first_origin;
  bool left_origin = false;
  // Once a hop was answered, the server has seen the request: whatever fails after that,
  // a redirect refused included, may have followed the call's taking effect.
  bool answered = false;
  for (int redirects = 0;; ++redirects) {
    // The lambda captures answered by reference, so each failure reports whether some hop was
    // answered by the time it fails.
    auto failure = [&](std::string text, bool timed_out = false) {
      return std::unexpected(TransportFailure{
          .text = std::move(text), .request_sent = answered, .timed_out = timed_out});
    };
    // All hops share one deadline, so each redirect gets only the time the earlier hops left over.
    auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (time_left.count() <= 0) {
      return failure(
          fmt::format("request to {} failed: no answer within {} ms", request.url, limit.count()),
          true);
    }
    HopOutcome result;
    if (once) {
      result = perform_once_hop(pool_->ready, pool_->maker, settings_, hop, hop_origin, started,
                                deadline, connect_limit);
    } else {
      // Each hop borrows a handle from the pool and returns it before its result is judged.
      CURL* handle = pool_->curl.acquire();
      if (handle == nullptr) return failure("cannot create an HTTP handle");
      result =
          perform_curl_hop(handle, pool_->curl.share(), settings_, hop, connect_limit, time_left);
      pool_->curl.release(handle);
    }
    // A transport failure after an earlier hop was answered still counts as sent, because the
    // server has seen the call.
    if (!result) {
      result.error().request_sent = result.error().request_sent || answered;
      return std::unexpected(std::move(result.error()));
    }
    answered = true;

    HttpResponse& response = result->response;
    // A 1xx status that ends the exchange (101 to a request that asked for no upgrade) says
    // nothing of the request: what became of it is not known.
    if (response.status < 200) {
      return failure(
          fmt::format("request to {} failed: the server answered status {}, which is "
                      "no answer to the request",
                      hop.url, response.status));
    }
    // A redirect status that has no usable Location is returned as the final answer.
    if (!is_followed_redirect(response.status) || !result->location) {
      if (redirects > 0) response.redirected_from = request.url;
      response.from_other_origin = left_origin;
      return std::move(response);
    }
    // With max_redirects 5, the hops numbered 1 to 5 follow redirects; if the answer to hop 5 is
    // also a redirect, the call fails.
    if (redirects == settings_.max_redirects) {
      return failure(fmt::format("request to {} failed: more than {} redirects", request.url,
                                 settings_.max_redirects));
    }

    std::string next = std::move(*result->location);
    auto next_origin = origin_of(next);
    // A target that cannot be parsed, or a scheme other than http or https, is refused, and so is
    // a move from https down to http.
    if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
      return failure(
          fmt::format("request to {} failed: redirect to {:?} refused", request.url, next));
    }
    if (hop_origin.scheme == "https" && next_origin->scheme == "http") {
      return failure(fmt::format("request to {} failed: redirect from https to http ({}) refused",
                                 request.url, next));
    }

    // For example, PUT answered with 303 becomes GET, while PUT answered with 302 stays PUT. POST
    // answered with 301 or 302 becomes GET.
    bool becomes_get =
        response.status == 303
            ? hop.method != "GET"
            : (response.status == 301 || response.status == 302) && hop.method == "POST";
    // For example, POST answered with 307 is returned unfollowed, while POST answered with 303
    // goes on as a GET.
    if (request.repeat == Repeat::Never && !becomes_get && hop.method != "GET") {
      // The same method again (with its body, for 307 and 308) would be the call's second
      // send; only a GET, which changes nothing, may follow it.
      if (redirects > 0) response.redirected_from = request.url;
      response.from_other_origin = left_origin;
      response.redirect_not_followed = true;
      return std::move(response);
    }
    // The GET sends no body, so its Content-Type header is dropped with it.
    if (becomes_get) {
      hop.method = "GET";
      hop.body.reset();
      std::erase_if(hop.headers,
                    [](const HttpHeader& h) { return iequals(h.name, "Content-Type"); });
    }
    // This flag compares against the first origin and never clears: a chain that leaves the first
    // origin and comes back still counts as foreign.
    if (*next_origin != *first_origin) left_origin = true;
    if (left_origin) {
      // This runs after the switch to GET, so only a hop that keeps its method, such as 307 or
      // 308, can still carry a body here.
      if (hop.body) {
        return failure(fmt::format(
            "request to {} failed: redirect to another origin ({}) would resend the body; refused",
            request.url, next));
      }
      // Removed credentials stay removed for every later hop.
      std::erase_if(hop.headers, [](const HttpHeader& h) { return is_credential_header(h.name); });
    }
    hop.url = std::move(next);
    // The next hop's https-to-http check compares against this origin.
    hop_origin = std::move(*next_origin);
  }
}

// Works byte by byte: UTF-8 "é" (0xC3 0xA9) becomes "%C3%A9", and "a b&c" becomes "a%20b%26c". The
// unsigned byte keeps the kHex index between 0 and 15.
std::string query_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool plain_http_beyond_loopback(std::string_view url) {
  using namespace transport;
  std::string text(url);
  auto origin = origin_of(text);
  if (!origin) return lower(text.substr(0, 5)) == "http:";
  return origin->scheme == "http" && !is_loopback_host(origin->host);
}

// Tab, DEL and every byte from 0x80 up fail, whether char is signed or unsigned.
bool is_header_safe(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace orvantix::dxtrade
