// The session's cookie map: capturing Set-Cookie answers and writing the Cookie header.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "dxtrade/http_agent.hpp"

namespace orvantix::dxtrade {

// Cookie name to value, one value per name.
using CookieMap = std::map<std::string, std::string>;

// Stores the name and value in front of the first ";" of every Set-Cookie header of the
// answer, in answer order, a later value replacing an earlier one. A header without "=" in
// that part is skipped, and so is one whose name or value is not printable ASCII (it could
// not be sent back without breaking the Cookie header line). An answer that came from
// another origin than the one asked (from_other_origin) gives no cookies at all: another
// server must not fix the session's cookies. The body is left alone.
void capture_cookies(CookieMap& cookies, const HttpResponse& response);

// "name=value; name=value" in the map's order; empty text for an empty map.
std::string cookie_header(const CookieMap& cookies);

// A cookie map under its own lock, for a session that several calls use at once. The lock is
// held only inside each of these calls, never while a request is in flight.
class SessionCookies {
 public:
  explicit SessionCookies(CookieMap cookies = {}) : cookies_(std::move(cookies)) {}
  SessionCookies(const SessionCookies&) = delete;
  SessionCookies& operator=(const SessionCookies&) = delete;

  std::string header() const;
  void capture(const HttpResponse& response);
  CookieMap snapshot() const;

 private:
  mutable std::mutex mutex_;
  CookieMap cookies_;  // guarded by mutex_
};

}  // namespace orvantix::dxtrade
