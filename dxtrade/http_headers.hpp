// The browser header sets of a DXtrade session, each in the fixed order a browser sends them.
#pragma once

#include <string_view>

#include "dxtrade/http_agent.hpp"

namespace orvantix::dxtrade {

// The session values that go into the XHR headers.
struct SessionHeaderValues {
  std::string_view base_url;       // Origin, and followed by "/" the Referer
  std::string_view csrf_token;     // X-CSRF-Token; empty is sent as an empty header
  std::string_view tracking_id;    // X-Atmosphere-tracking-id
  std::string_view cookie_header;  // Cookie; empty is sent as an empty header
};

// The 11 headers of the start-page request.
HeaderList navigation_headers();

// The 16 headers of a REST call.
HeaderList xhr_headers(const SessionHeaderValues& values);

// The login request: the XHR set without X-CSRF-Token and X-Atmosphere-tracking-id.
HeaderList login_headers(const SessionHeaderValues& values);

// The account switch: the XHR set without X-Atmosphere-tracking-id.
HeaderList switch_account_headers(const SessionHeaderValues& values);

// The user-settings fallback of the open: Content-Type, X-CSRF-Token and Cookie only.
HeaderList user_settings_headers(const SessionHeaderValues& values);

}  // namespace orvantix::dxtrade
