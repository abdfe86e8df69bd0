// The browser-like login of a DXtrade session: start page, CSRF token and login request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/broker_error.hpp"
#include "core/credentials.hpp"
#include "dxtrade/cookies.hpp"
#include "dxtrade/http_agent.hpp"

namespace orvantix::dxtrade {

// GET the base URL itself with the navigation headers. A successful answer's cookies are
// captured before its body is read. An error status or no answer fails with
// BrokerError::Http, a body that cannot be read with BrokerError::Io. An answer that a
// redirect brought from another origin gives no cookies and empty text (so no token), with
// an "[auth]" line.
core::BrokerResult<std::string> fetch_start_page(const HttpAgent& agent, std::string_view base_url,
                                                 SessionCookies& cookies);

// The token of the page's csrf meta tag: the text after `content="`, found after the first
// `name="csrf"`, up to the next double quote. Empty text when any of the three is missing, and
// when the token is not printable ASCII (it could not be sent in a header as it stands).
std::string extract_csrf_token(std::string_view page);

// The login body: {"password":...,"username":...}, compact, keys in byte order.
std::string login_body(const core::Credentials& credentials);

// How much of a refused login's answer its error message shows, in characters.
inline constexpr std::size_t kRefusedAnswerChars = 4000;

// POST "{base}/api/auth/login" with the login headers. Succeeds only when the answer's
// "/loginInfoTO/successful" is the JSON literal true; otherwise BrokerError::Login with
// "Login failed: " and the answer as indented JSON, cut after kRefusedAnswerChars characters
// (an ellipsis marks the cut). A successful status captures cookies; an error status or no
// answer gives BrokerError::Http, a body that is not JSON, or nested deeper than
// core::kMaxJsonDepth levels, BrokerError::Io ("Failed to read JSON: ..."). An answer that a
// redirect brought from another origin gives no cookies and fails with BrokerError::Login.
core::BrokerResult<void> login(const HttpAgent& agent, std::string_view base_url,
                               const core::Credentials& credentials, SessionCookies& cookies);

}  // namespace orvantix::dxtrade
