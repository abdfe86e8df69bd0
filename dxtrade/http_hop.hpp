// One hop of an HttpAgent call, and the rules both of its transports (libcurl's, and the
// agent's own for calls that go out once) read, so that they never drift apart: what a hop
// sends, in which order, and where an answer's Location leads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/http_agent.hpp"

namespace orvantix::dxtrade::transport {

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string text);
std::string_view trim(std::string_view text);

// Headers that prove who the caller is: never sent to an origin other than the first URL's.
bool is_credential_header(std::string_view name);

// A header line breaks the request apart at CR, LF or NUL; nothing we send may hold one.
bool fits_on_header_line(std::string_view text);

// Scheme and host in lower case, IPv6 hosts in brackets, the port always written.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url);

bool is_followed_redirect(long status);

// A Location resolved against the URL that answered, as libcurl's redirect URL is.
std::optional<std::string> resolved_location(const std::string& url, std::string_view location);

// What one hop of a request sends.
struct Hop {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

// True for a hop that sends a body: a POST always (an empty one has Content-Length 0), other
// methods only when given one.
bool sends_body(const Hop& hop);

// The headers of a hop after its Host line, in the order both transports write them: a
// User-Agent, an Accept and an Accept-Encoding where the caller sets none (libcurl's own
// defaults, whose codings the agent decodes), the caller's headers in their order, and a
// Content-Type where a hop with a body has none. The body's length follows them.
HeaderList request_headers(const Hop& hop, const std::string& user_agent);

struct HopResult {
  HttpResponse response;
  std::optional<std::string> location;  // absolute, for a 3xx answer with a Location header
};

using HopOutcome = std::expected<HopResult, TransportFailure>;

}  // namespace orvantix::dxtrade::transport
