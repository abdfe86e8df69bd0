// The rules both transports of the agent read: headers in order, origins, redirect targets.
#include "dxtrade/http_hop.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace orvantix::dxtrade::transport {

// Strings of different lengths are never equal; characters are compared after std::tolower.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Empty or all-blank text gives an empty view; " a b\r\n" gives "a b".
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kBlank);
  return text.substr(begin, end - begin + 1);
}

// These are the headers send() drops once a redirect leaves the first origin.
bool is_credential_header(std::string_view name) {
  return iequals(name, "Cookie") || iequals(name, "X-CSRF-Token") || iequals(name, "Authorization");
}

// The explicit length of 3 is what keeps NUL in the set; without it, the literal would end at
// "\r\n".
bool fits_on_header_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

// Status 300 and 304 are not followed, so they end the call as its answer.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolved_location(const std::string& url, std::string_view location) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> resolved;
  char* text = nullptr;
  std::string relative(location);
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, relative.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(handle);
  return resolved;
}

// A POST with no body still counts as sending one.
bool sends_body(const Hop& hop) { return hop.method == "POST" || hop.body.has_value(); }

namespace {

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const HttpHeader& header) { return iequals(header.name, name); });
}

}  // namespace

// Defaults come first, then the caller's headers in order, then a Content-Type if needed. A
// default is skipped when the caller gives that name in any case.
HeaderList request_headers(const Hop& hop, const std::string& user_agent) {
  HeaderList headers;
  if (!has_header(hop.headers, "User-Agent")) headers.push_back({"User-Agent", user_agent});
  if (!has_header(hop.headers, "Accept")) headers.push_back({"Accept", "*/*"});
  if (!has_header(hop.headers, "Accept-Encoding"))
    headers.push_back({"Accept-Encoding", "deflate, gzip, br, zstd"});
  headers.insert(headers.end(), hop.headers.begin(), hop.headers.end());
  if (sends_body(hop) && !has_header(hop.headers, "Content-Type"))
    headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  return headers;
}

}  // namespace orvantix::dxtrade::transport
