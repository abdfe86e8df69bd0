// WebSocket URLs: reading a ws:// or wss:// URL, and where a redirect's Location leads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "dxtrade/ws_client.hpp"

namespace orvantix::dxtrade {

// A ws:// or wss:// URL, split as a connection attempt needs it.
struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string authority;  // as written: the Host header
  std::string target;     // path and query
};

// Reads `url`. A byte outside printable ASCII, a missing or malformed scheme, a bad IPv6 host,
// authority or port give BadRequest (no request could be formed); a scheme other than ws or
// wss and an empty host give Connect with a text starting "URL error: ". The user part stays
// in the authority but not in the host; the fragment is dropped; no path reads as "/"; no port
// as 80 for ws and 443 for wss.
std::expected<WsUrl, WsConnectError> parse_ws_url(std::string_view url);

// Where a redirect answer's `location` points from `from`, as a WebSocket URL: an absolute URL
// (http and https read as ws and wss), one without a scheme ("//host/path"), an absolute path,
// or a path relative to `from`'s. A location that does not read as a URL gives Connect with a
// text starting "URL error: bad redirect location: ".
std::expected<WsUrl, WsConnectError> follow_location(const WsUrl& from, std::string_view location);

// True when both lead to the same server: the same scheme, host (in any case) and port.
bool same_server(const WsUrl& a, const WsUrl& b);

}  // namespace orvantix::dxtrade
