// Reading WebSocket URLs and redirect locations into the parts a connection attempt uses.
#include "dxtrade/ws_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace orvantix::dxtrade {

namespace {

WsConnectError bad_url(std::string text) {
  return {WsConnectError::Kind::BadRequest, std::move(text)};
}
WsConnectError unusable_url(std::string text) {
  return {WsConnectError::Kind::Connect, std::move(text)};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char so that bytes above 0x7f never reach std::tolower as negative
  // values, which would be undefined.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::expected<WsUrl, WsConnectError> parse_ws_url(std::string_view url) {
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    // Spaces, control bytes, DEL and every non-ASCII byte are refused before any splitting, so
    // every later step sees printable ASCII only.
    if (byte <= 0x20 || byte >= 0x7f) return std::unexpected(bad_url("invalid URI character"));
  }
  std::size_t separator = url.find("://");
  // A separator at 0 ("://h") means an empty scheme; ruling it out keeps the scheme[0] read below
  // in range.
  if (separator == std::string_view::npos || separator == 0)
    return std::unexpected(bad_url("invalid URI: no scheme"));
  std::string_view scheme = url.substr(0, separator);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::ranges::all_of(scheme, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    return std::unexpected(bad_url("invalid URI: bad scheme"));

  std::string_view rest = url.substr(separator + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  WsUrl parsed;
  parsed.authority = std::string(rest.substr(0, authority_end));
  std::string target = authority_end == std::string_view::npos
                           ? std::string()
                           : std::string(rest.substr(authority_end));
  if (auto fragment = target.find('#'); fragment != std::string::npos) target.resize(fragment);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  parsed.target = std::move(target);

  // The scheme is compared case-insensitively, but the error text quotes it as written.
  std::string scheme_lower = ascii_lower(scheme);
  if (scheme_lower != "ws" && scheme_lower != "wss")
    return std::unexpected(
        unusable_url(fmt::format("URL error: unsupported URL scheme \"{}\"", scheme)));
  parsed.tls = scheme_lower == "wss";

  std::string_view host_port = parsed.authority;
  if (auto at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);
  std::string_view port;
  // Brackets are stripped from the host and anything after ']' must be ":port": "[::1]:9000" gives
  // host "::1" and port "9000".
  if (!host_port.empty() && host_port.front() == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(bad_url("invalid URI: bad IPv6 host"));
    parsed.host = std::string(host_port.substr(1, close - 1));
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(bad_url("invalid URI: bad authority"));
      port = after.substr(1);
    }
  } else if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    parsed.host = std::string(host_port.substr(0, colon));
    port = host_port.substr(colon + 1);
  } else {
    parsed.host = std::string(host_port);
  }
  if (parsed.host.empty())
    return std::unexpected(unusable_url("URL error: no host name in the URL"));
  if (port.empty()) {
    parsed.port = parsed.tls ? "443" : "80";
  } else {
    // from_chars takes digits only, the end check refuses trailing bytes, and out-of-range or
    // above 65535 fails; "080" passes and is kept as written.
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value > 65535)
      return std::unexpected(bad_url("invalid URI: bad port"));
    parsed.port = std::string(port);
  }
  return parsed;
}

std::expected<WsUrl, WsConnectError> follow_location(const WsUrl& from, std::string_view location) {
  std::string scheme = from.tls ? "wss" : "ws";
  std::string absolute;
  if (auto separator = location.find("://"); separator != std::string_view::npos) {
    std::string given = ascii_lower(location.substr(0, separator));
    if (given == "http") given = "ws";
    if (given == "https") given = "wss";
    absolute = given + std::string(location.substr(separator));
  } else if (location.starts_with("//")) {
    absolute = scheme + ":" + std::string(location);
  } else if (location.starts_with("/")) {
    absolute = scheme + "://" + from.authority + std::string(location);
  } else {
    // The base is `from`'s path up to its last '/', query dropped: target "/a/b?q=1" with location
    // "c" gives "/a/c". parse_ws_url makes the target start with '/', so rfind always finds one.
    std::string path = from.target.substr(0, from.target.find('?'));
    absolute = scheme + "://" + from.authority + path.substr(0, path.rfind('/') + 1) +
               std::string(location);
  }
  auto parsed = parse_ws_url(absolute);
  // Every failure, BadRequest included, becomes Connect here with the redirect prefix.
  if (!parsed)
    return std::unexpected(
        unusable_url("URL error: bad redirect location: " + parsed.error().text));
  return parsed;
}

bool same_server(const WsUrl& a, const WsUrl& b) {
  return a.tls == b.tls && ascii_lower(a.host) == ascii_lower(b.host) && a.port == b.port;
}

}  // namespace orvantix::dxtrade
