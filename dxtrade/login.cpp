// Start page, CSRF token and login request of the DXtrade open.
#include "dxtrade/login.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics.hpp"
#include "core/json_text.hpp"
#include "core/text_cut.hpp"
#include "dxtrade/http_headers.hpp"
#include "dxtrade/rest_call.hpp"

namespace orvantix::dxtrade {
namespace {

// The refused login's answer as indented JSON, cut to kRefusedAnswerChars characters: the
// text goes into an error message the page shows, and a server may send megabytes.
std::string refused_answer_text(const core::JsonValue& answer) {
  std::string text = answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string_view shown = core::cut_chars(text, kRefusedAnswerChars);
  if (shown.size() == text.size()) return text;
  return std::string(shown) + "…";
}

}  // namespace

core::BrokerResult<std::string> fetch_start_page(const HttpAgent& agent, std::string_view base_url,
                                                 SessionCookies& cookies) {
  HttpResult result =
      agent.send({"GET", std::string(base_url), navigation_headers(), std::nullopt, Repeat::Safe});
  if (!call_failed(result)) cookies.capture(*result);
  auto page = answer_text(result);
  if (page && result->from_other_origin) {
    // Its token would go to the real server in every call: a page redirected elsewhere could
    // fix it. Only the base URL's own server gives the session's token.
    core::diag(
        "[auth] start page answered from another origin ({}): its cookies and token are not used",
        result->url);
    page->clear();
  }
  return page;
}

std::string extract_csrf_token(std::string_view page) {
  static constexpr std::string_view kNameMarker = "name=\"csrf\"";
  static constexpr std::string_view kContentMarker = "content=\"";
  std::size_t name = page.find(kNameMarker);
  if (name == std::string_view::npos) return {};
  std::size_t content = page.find(kContentMarker, name);
  if (content == std::string_view::npos) return {};
  std::size_t start = content + kContentMarker.size();
  std::size_t end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  // The token goes into the header of every later call: page text that could break a header
  // line or is not plain ASCII is not a token.
  std::string_view token = page.substr(start, end - start);
  if (!is_header_safe(token)) return {};
  return std::string(token);
}

std::string login_body(const core::Credentials& credentials) {
  // nlohmann's object keeps its keys in byte order: "password" before "username".
  nlohmann::json body = {{"password", credentials.password}, {"username", credentials.username}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::BrokerResult<void> login(const HttpAgent& agent, std::string_view base_url,
                               const core::Credentials& credentials, SessionCookies& cookies) {
  std::string cookie_text = cookies.header();
  HeaderList headers = login_headers({.base_url = base_url, .cookie_header = cookie_text});
  // A second login only logs in again.
  HttpResult result = agent.send({"POST", rest_url(base_url, "/api/auth/login"), std::move(headers),
                                  login_body(credentials), Repeat::Safe});
  // Only the base URL's own server can say that this session is logged in.
  if (!call_failed(result) && result->from_other_origin)
    return std::unexpected(core::BrokerError::login(
        fmt::format("the login was answered from another origin ({})", result->url)));
  if (!call_failed(result)) cookies.capture(*result);
  auto text = answer_text(result);
  if (!text) return std::unexpected(text.error());

  // Through our own reader, whose depth limit keeps a hostile answer of nested brackets from
  // reaching the recursive dump below. A key given twice keeps its last value.
  auto answer = core::parse_json_text(*text, core::RepeatedKey::KeepLast);
  if (!answer)
    return std::unexpected(core::BrokerError::io("Failed to read JSON: " + answer.error()));
  static const core::JsonValue::json_pointer kSuccessful("/loginInfoTO/successful");
  bool successful = false;
  try {
    const auto& flag = answer->at(kSuccessful);
    successful = flag.is_boolean() && flag.get<bool>();
  } catch (const nlohmann::json::exception&) {
    successful = false;  // missing, or a path through something that is not an object
  }
  if (!successful)
    return std::unexpected(
        core::BrokerError::login("Login failed: " + refused_answer_text(*answer)));
  return {};
}

}  // namespace orvantix::dxtrade
