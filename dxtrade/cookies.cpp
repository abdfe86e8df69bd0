// capture_cookies, cookie_header and the locked session cookie map.
#include "dxtrade/cookies.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace orvantix::dxtrade {
namespace {

// Matches the header name against "set-cookie" whatever its case; only the name's characters are
// lowered, and the lengths must agree, so "Set-Cookie" matches and "Set-Cookie2" does not.
bool is_set_cookie(std::string_view name) {
  constexpr std::string_view kName = "set-cookie";
  return std::ranges::equal(
      name, kName, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Strips spaces and tabs from both ends, so " a b\t" gives "a b"; text made only of blanks gives
// an empty view.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t";
  auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

}  // namespace

void capture_cookies(CookieMap& cookies, const HttpResponse& response) {
  if (response.from_other_origin) return;
  for (const auto& header : response.headers) {
    if (!is_set_cookie(header.name)) continue;
    std::string_view pair(header.value);
    // Drops the attributes, so "sid=abc; Path=/" becomes "sid=abc".
    pair = pair.substr(0, pair.find(';'));
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    auto name = trim_blanks(pair.substr(0, equals));
    auto value = trim_blanks(pair.substr(equals + 1));
    if (!is_header_safe(name) || !is_header_safe(value)) continue;
    // A later header with the same name replaces the stored value.
    cookies.insert_or_assign(std::string(name), std::string(value));
  }
}

std::string cookie_header(const CookieMap& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    // The separator goes only between pairs, so {a:1, b:2} gives "a=1; b=2", sorted by name.
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string SessionCookies::header() const {
  std::lock_guard lock(mutex_);
  return cookie_header(cookies_);
}

void SessionCookies::capture(const HttpResponse& response) {
  std::lock_guard lock(mutex_);
  capture_cookies(cookies_, response);
}

CookieMap SessionCookies::snapshot() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

}  // namespace orvantix::dxtrade
