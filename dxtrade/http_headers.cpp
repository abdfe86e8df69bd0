// The navigation and XHR header sets and their cut-down forms.
#include "dxtrade/http_headers.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace orvantix::dxtrade {
namespace {

// The brand versions match the major version in kBrowserUserAgent, so the two must change
// together.
constexpr std::string_view kBrandList =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
constexpr std::string_view kPlatform = R"("Linux")";
constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";

// A name is removed only on an exact, case-sensitive match; every occurrence is removed, and the
// other headers keep their order.
HeaderList without(HeaderList headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& header) {
    return std::ranges::find(names, header.name) != names.end();
  });
  return headers;
}

}  // namespace

// This set has no Cookie, CSRF or Origin header; headers it lacks, such as User-Agent, are added
// by request_headers.
HeaderList navigation_headers() {
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
       "*;q=0.8"},
      {"Accept-Language", std::string(kAcceptLanguage)},
      {"Accept-Encoding", std::string(kAcceptEncoding)},
      {"Sec-CH-UA", std::string(kBrandList)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", std::string(kPlatform)},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

HeaderList xhr_headers(const SessionHeaderValues& values) {
  return {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", std::string(kAcceptLanguage)},
      {"Accept-Encoding", std::string(kAcceptEncoding)},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", std::string(values.csrf_token)},
      {"X-Atmosphere-tracking-id", std::string(values.tracking_id)},
      {"Sec-CH-UA", std::string(kBrandList)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", std::string(kPlatform)},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", std::string(values.base_url)},
      {"Referer", std::string(values.base_url) + "/"},
      {"Cookie", std::string(values.cookie_header)},
  };
}

// The headers that remain keep the order of xhr_headers, and Cookie is still sent even when it is
// empty.
HeaderList login_headers(const SessionHeaderValues& values) {
  return without(xhr_headers(values), {"X-CSRF-Token", "X-Atmosphere-tracking-id"});
}

HeaderList switch_account_headers(const SessionHeaderValues& values) {
  return without(xhr_headers(values), {"X-Atmosphere-tracking-id"});
}

// request_headers adds User-Agent, Accept and Accept-Encoding to this set, since it has none of
// them.
HeaderList user_settings_headers(const SessionHeaderValues& values) {
  return {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"X-CSRF-Token", std::string(values.csrf_token)},
      {"Cookie", std::string(values.cookie_header)},
  };
}

}  // namespace orvantix::dxtrade
