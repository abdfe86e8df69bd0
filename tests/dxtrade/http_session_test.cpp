// The DXtrade HTTP session: header sets on the wire, the cookie map, and a REST call's texts.
#include <gtest/gtest.h>

#include <functional>

#include "dxtrade/broker.hpp"
#include "dxtrade/cookies.hpp"
#include "dxtrade/http_headers.hpp"
#include "dxtrade/rest_call.hpp"
#include "tests/dxtrade/fake_session.hpp"

namespace orvantix::dxtrade {
namespace {

using fakes::DxTradeServer;
using fakes::HeaderPairs;
using fakes::HttpAnswer;
using testing_support::broker_on;
using testing_support::SessionSetup;
using testing_support::Transport;

// This is the client-hint brand list sent in Sec-CH-UA. NavigationHeadersOfTheStartPage also pins
// its length at 65 characters.
constexpr const char* kBrands =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
// This is the single User-Agent value expected on the wire. It is compared apart from the ordered
// list.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 "
    "Safari/537.36";

// The 16 headers of a REST call as a browser would send them.
HeaderPairs expected_xhr(const std::string& base, const std::string& csrf,
                         const std::string& tracking, const std::string& cookie) {
  // The order of this list is the order the tests require on the wire, so any reordering of the
  // session's header set fails every comparison that uses it.
  return {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", csrf},
      {"X-Atmosphere-tracking-id", tracking},
      {"Sec-CH-UA", kBrands},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", R"("Linux")"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base},
      {"Referer", base + "/"},
      {"Cookie", cookie},
  };
}

// Converts the session's header list to name/value pairs so it can be compared with HeaderPairs
// directly.
HeaderPairs pairs(const HeaderList& headers) {
  HeaderPairs out;
  for (const auto& header : headers) out.emplace_back(header.name, header.value);
  return out;
}

// ---- Header sets --------------------------------------------------------------------------------

class XhrHeadersOnTheWire : public ::testing::TestWithParam<Transport> {};

// The csrf, tracking and cookie values expected here are the ones broker_on sets up by default.
// The cookie header lists DXSESSION before JSESSIONID, in name order.
TEST_P(XhrHeadersOnTheWire, ARestCallSendsTheSixteenHeadersInOrder) {
  DxTradeServer server(testing_support::options_for(GetParam()));
  server.route("DELETE", "/api/orders/cancel", HttpAnswer::json("{}"));
  auto broker = broker_on(server);
  ASSERT_TRUE(broker->cancel_order("ACC-1", "chain-1"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  // Host and User-Agent are left out of the ordered comparison. User-Agent is then checked to
  // occur exactly once.
  EXPECT_EQ(request.headers_without({"Host", "User-Agent"}),
            expected_xhr(server.base_url(), "csrf-7f3a", "trk-42",
                         "DXSESSION=s-99; JSESSIONID=node01abc"));
  EXPECT_EQ(request.header_count("User-Agent"), 1u);
  EXPECT_EQ(request.header("User-Agent"), kUserAgent);
}

INSTANTIATE_TEST_SUITE_P(Transports, XhrHeadersOnTheWire,
                         ::testing::Values(Transport::Plain, Transport::Tls),
                         testing_support::transport_name);

TEST(HeaderSets, EmptyValuesAreSentAsEmptyHeaders) {
  DxTradeServer server;
  server.route("DELETE", "/api/orders/cancel", HttpAnswer::json("{}"));
  // An empty csrf token, an empty tracking id and an empty cookie map still produce their header
  // lines, with empty values, instead of being dropped.
  auto broker = broker_on(server, {.csrf_token = "", .tracking_id = "", .cookies = {}});
  ASSERT_TRUE(broker->cancel_order("ACC-1", "chain-1"));
  auto request = server.requests().at(0);
  EXPECT_EQ(request.headers_without({"Host", "User-Agent"}),
            expected_xhr(server.base_url(), "", "", ""));
}

// The open drops such server text where it reads it (see the start page and frame tests); a
// session built with it anyway sends nothing rather than a header line of the server's making.
TEST(HeaderSets, TextThatCouldAddHeaderLinesNeverReachesTheServer) {
  DxTradeServer server;
  server.route("DELETE", "/api/orders/cancel", HttpAnswer::json("{}"));
  // Each setup puts a line break into one header value. Either one must make the call fail before
  // anything is sent.
  for (SessionSetup setup : {SessionSetup{.csrf_token = "tok\r\nX-Injected: 1"},
                             SessionSetup{.tracking_id = "trk\nX-Injected: 1"}}) {
    auto broker = broker_on(server, std::move(setup));
    EXPECT_FALSE(broker->cancel_order("ACC-1", "chain-1"));
  }
  // Both iterations share one server, so an empty log shows that neither call produced a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HeaderSets, CutDownSetsKeepTheOrderOfWhatRemains) {
  SessionHeaderValues values{.base_url = "https://dx.example",
                             .csrf_token = "c",
                             .tracking_id = "t",
                             .cookie_header = "a=1"};
  HeaderPairs xhr = expected_xhr("https://dx.example", "c", "t", "a=1");
  // Rebuilds an expected list by removing the named headers from the full XHR set. This keeps the
  // order of what remains, which is what the builders must match.
  auto without = [&](std::initializer_list<std::string_view> dropped) {
    HeaderPairs kept;
    for (const auto& header : xhr) {
      if (std::ranges::find(dropped, header.first) == dropped.end()) kept.push_back(header);
    }
    return kept;
  };
  // xhr_headers gives the whole ordered set; the other builders are cut-down versions of it.
  EXPECT_EQ(pairs(xhr_headers(values)), xhr);
  // Login omits both the csrf and tracking headers, and switching accounts omits only tracking.
  // User settings send just three headers.
  EXPECT_EQ(pairs(login_headers(values)), without({"X-CSRF-Token", "X-Atmosphere-tracking-id"}));
  EXPECT_EQ(pairs(switch_account_headers(values)), without({"X-Atmosphere-tracking-id"}));
  EXPECT_EQ(pairs(user_settings_headers(values)),
            (HeaderPairs{{"Content-Type", "application/json; charset=UTF-8"},
                         {"X-CSRF-Token", "c"},
                         {"Cookie", "a=1"}}));
}

TEST(HeaderSets, NavigationHeadersOfTheStartPage) {
  // Page navigation sends document headers with no Origin, Referer, Cookie, csrf or tracking
  // header.
  HeaderPairs expected = {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
       "*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Sec-CH-UA", kBrands},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", R"("Linux")"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
  EXPECT_EQ(pairs(navigation_headers()), expected);
  // Pins the length of the raw string literal, so any edit to the brand list has to be repeated
  // here.
  EXPECT_EQ(std::string(kBrands).size(), 65u);
}

// ---- Base URL -----------------------------------------------------------------------------------

TEST(BaseUrl, TrailingSlashesAreRemoved) {
  struct Case {
    const char* configured;
    const char* base;
  };
  // Any run of trailing slashes is removed, but a path in front of them is kept.
  const Case cases[] = {
      {"https://dx.example", "https://dx.example"},
      {"https://dx.example/", "https://dx.example"},
      {"https://dx.example///", "https://dx.example"},
      {"https://dx.example/trade/", "https://dx.example/trade"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_base_url(c.configured), c.base) << c.configured;
}

TEST(BaseUrl, APathStaysInFrontOfEveryCallAndInOriginAndReferer) {
  DxTradeServer server;
  server.route("DELETE", "/trade/api/orders/cancel", HttpAnswer::json("{}"));
  // The broker is built with a plain agent and no session values. "/trade//" must become "/trade"
  // so that calls land under that path.
  auto broker = std::make_shared<DxTradeBroker>(DxTradeSessionParts{
      .base_url = trim_base_url(server.base_url() + "/trade//"),
      .agent = std::make_unique<HttpAgent>(),
  });
  ASSERT_TRUE(broker->cancel_order("ACC-1", "chain-1"));
  auto request = server.requests().at(0);
  EXPECT_EQ(request.path(), "/trade/api/orders/cancel");
  // Origin carries the path, and Referer is the base plus one slash.
  EXPECT_EQ(request.header("Origin"), server.base_url() + "/trade");
  EXPECT_EQ(request.header("Referer"), server.base_url() + "/trade/");
}

// ---- Cookies
// --------------------------------------------------------------------------------------

TEST(CaptureCookies, StoresNameAndValueInFrontOfTheAttributes) {
  struct Case {
    const char* name;
    HeaderList headers;
    CookieMap cookies;
  };
  // Only the name=value in front of the first ';' counts. Blanks around the name and value are
  // trimmed, and a value may hold '='. A cookie whose name or value holds a control byte or a byte
  // above 0x7F is dropped, while the other cookies in the same response are kept.
  const Case cases[] = {
      {"attributes ignored",
       {{"Set-Cookie", "JSESSIONID=abc; Path=/; HttpOnly; Secure"}},
       {{"JSESSIONID", "abc"}}},
      {"blanks trimmed, inner blanks kept",
       {{"Set-Cookie", "  name  =  two words  ; Path=/"}},
       {{"name", "two words"}}},
      {"value holding =", {{"Set-Cookie", "token=a=b=c; Max-Age=60"}}, {{"token", "a=b=c"}}},
      {"no = before ;", {{"Set-Cookie", "flag; a=b"}}, {}},
      {"no = at all", {{"Set-Cookie", "justtext"}}, {}},
      {"empty value",
       {{"Set-Cookie", "gone=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}},
       {{"gone", ""}}},
      {"later value wins", {{"Set-Cookie", "s=1"}, {"Set-Cookie", "s=2"}}, {{"s", "2"}}},
      {"name in any case",
       {{"set-cookie", "a=1"}, {"SET-COOKIE", "b=2"}},
       {{"a", "1"}, {"b", "2"}}},
      {"other headers ignored", {{"Cookie", "x=1"}, {"Set-Cookie2", "y=2"}}, {}},
      {"non-ASCII value dropped",
       {{"Set-Cookie", "u=caf\xC3\xA9"}, {"Set-Cookie", "ok=1"}},
       {{"ok", "1"}}},
      {"control character dropped",
       {{"Set-Cookie",
         "c=a\x01"
         "b"},
        {"Set-Cookie",
         "n\x7F"
         "=1"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CookieMap cookies;
    // The body also looks like a cookie pair, which shows that only headers are read.
    capture_cookies(cookies, HttpResponse{.status = 200, .headers = c.headers, .body = "a=b"});
    EXPECT_EQ(cookies, c.cookies);
  }
}

TEST(CaptureCookies, ReplacesOnlyTheNamesItSets) {
  // Starts from existing cookies to show that names the response does not set stay as they were.
  CookieMap cookies{{"keep", "1"}, {"swap", "old"}};
  capture_cookies(cookies,
                  HttpResponse{.headers = {{"Set-Cookie", "swap=new"}, {"Set-Cookie", "add=3"}}});
  EXPECT_EQ(cookies, (CookieMap{{"add", "3"}, {"keep", "1"}, {"swap", "new"}}));
}

TEST(CookieHeader, JoinsThePairsWithSemicolonAndBlank) {
  EXPECT_EQ(cookie_header({}), "");
  EXPECT_EQ(cookie_header({{"a", "1"}}), "a=1");
  // The map yields its pairs in name order, so b, though given first, comes after a. An empty
  // value is written as "b=".
  EXPECT_EQ(cookie_header({{"b", ""}, {"a", "x y"}}), "a=x y; b=");
}

TEST(CaptureCookies, OnlyTheFinalAnswerOfARedirectCounts) {
  DxTradeServer server;
  // The redirect's own Set-Cookie must not survive; only the cookie on the final page counts.
  server.route("GET", "/", HttpAnswer::redirect(302, "/login").set_cookie("early=1"));
  server.route("GET", "/login", HttpAnswer::text("<html>").set_cookie("JSESSIONID=final; Path=/"));
  HttpAgent agent;
  auto answer = agent.send({"GET", server.base_url() + "/", navigation_headers(), std::nullopt});
  ASSERT_TRUE(answer) << answer.error().text;
  CookieMap cookies;
  capture_cookies(cookies, *answer);
  EXPECT_EQ(cookies, (CookieMap{{"JSESSIONID", "final"}}));
}

TEST(CaptureCookies, AnAnswerFromAnotherOriginGivesNone) {
  DxTradeServer server;
  DxTradeServer elsewhere;
  // The switch redirects to a second fake server, which is a different origin, and that server's
  // cookie would replace the session's own.
  server.route("POST", "/api/accounts/switch",
               HttpAnswer::redirect(302, elsewhere.base_url() + "/switched"));
  elsewhere.route("GET", "/switched", HttpAnswer::text("").set_cookie("JSESSIONID=fixed"));
  HttpAgent agent;
  auto answer = agent.send({"POST", server.base_url() + "/api/accounts/switch", {}, std::nullopt});
  ASSERT_TRUE(answer) << answer.error().text;
  // capture_cookies ignores answers flagged as coming from another origin, so the existing
  // JSESSIONID stays.
  EXPECT_TRUE(answer->from_other_origin);
  CookieMap cookies{{"JSESSIONID", "mine"}};
  capture_cookies(cookies, *answer);
  EXPECT_EQ(cookies, (CookieMap{{"JSESSIONID", "mine"}}));
}

TEST(CaptureCookies, RestCallsLeaveTheSessionCookiesAlone) {
  DxTradeServer server;
  server.route("DELETE", "/api/orders/cancel",
               HttpAnswer::json("{}").set_cookie("JSESSIONID=other"));
  auto broker = broker_on(server);
  ASSERT_TRUE(broker->cancel_order("ACC-1", "chain-1"));
  // A REST answer's Set-Cookie is ignored: the broker's cookies still equal the default setup's.
  EXPECT_EQ(broker->cookies().snapshot(), (SessionSetup{}.cookies));
}

// ---- One REST call ------------------------------------------------------------------------------

TEST(RestCall, QueryValuesAreEncodedAsOneValueEach) {
  // Each value is percent-encoded on its own: a blank becomes %20, & becomes %26, = becomes %3D
  // and # becomes %23. This way no value can add a parameter or a fragment.
  EXPECT_EQ(rest_url("https://dx", "/api/orders/cancel",
                     {{"accountId", "ACC 1"}, {"orderChainId", "a&b=c#d"}}),
            "https://dx/api/orders/cancel?accountId=ACC%201&orderChainId=a%26b%3Dc%23d");
  // With no parameters, no '?' is appended.
  EXPECT_EQ(rest_url("https://dx", "/api/positions/close"), "https://dx/api/positions/close");

  DxTradeServer server;
  server.route("DELETE", "/api/orders/cancel", HttpAnswer::json("{}"));
  auto broker = broker_on(server);
  // A chain id that looks like a second accountId stays inside orderChainId after encoding.
  ASSERT_TRUE(broker->cancel_order("ACC-1", "x&accountId=ACC-2#"));
  EXPECT_EQ(server.requests().at(0).query(),
            "accountId=ACC-1&orderChainId=x%26accountId%3DACC-2%23");
}

TEST(RestCall, AnswerTextsAndErrors) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::string expected;  // the text, or the error's display
    bool succeeds;
  };
  // {base} stands for the fake server's URL and is filled in for each case. Errors display as
  // "HTTP error: HTTP <status> from <url>: <body>", and status 399 still succeeds while 404 fails.
  // The size limit is 10 * 1024 * 1024 = 10485760 bytes, so one byte more fails.
  const Case cases[] = {
      {"success", HttpAnswer::json(R"({"orderId":1})"), R"({"orderId":1})", true},
      {"status 399 is a success", HttpAnswer::text("odd but fine", 399), "odd but fine", true},
      {"invalid UTF-8 replaced", HttpAnswer::text("bad \xFF byte"), "bad \xEF\xBF\xBD byte", true},
      {"compressed with br", HttpAnswer::json(R"({"ok":true})").coded(fakes::BodyCoding::Brotli),
       R"({"ok":true})", true},
      {"404 with its body", HttpAnswer::text("no such order", 404),
       "HTTP error: HTTP 404 from {base}/api/orders/cancel?accountId=A&orderChainId=C: no such "
       "order",
       false},
      {"500 without body", HttpAnswer::text("", 500),
       "HTTP error: HTTP 500 from {base}/api/orders/cancel?accountId=A&orderChainId=C: ", false},
      // A cancel the server took: what it answered is lost, not the cancel.
      {"body over the limit", HttpAnswer::text(std::string(10 * 1024 * 1024 + 1, 'x')),
       "HTTP error: The server's answer could not be read: the cancel may have gone through "
       "(response body from "
       "{base}/api/orders/cancel?accountId=A&orderChainId=C is larger than 10485760 bytes)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    server.route("DELETE", "/api/orders/cancel", c.answer);
    auto broker = broker_on(server);
    auto result = broker->cancel_order("A", "C");
    std::string expected = c.expected;
    // 6 is the length of "{base}".
    if (auto at = expected.find("{base}"); at != std::string::npos)
      expected.replace(at, 6, server.base_url());
    if (c.succeeds) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), expected);
    }
  }
}

// A look-up follows redirects; the calls that change something follow none that would send
// them again (broker_changes_test.cpp).
TEST(RestCall, AnErrorStatusAfterRedirectsNamesTheUrlThatAnswered) {
  DxTradeServer server;
  // The 307 leads to a route that answers 410, so the error names the URL that gave that status,
  // not the one first called.
  server.route("GET", "/api/suggest", HttpAnswer::redirect(307, "/api/v2/suggest"));
  server.route("GET", "/api/v2/suggest", HttpAnswer::text("gone", 410));
  auto broker = broker_on(server);
  auto result = broker->search_symbol("A");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "HTTP error: HTTP 410 from " + server.base_url() + "/api/v2/suggest: gone");

  HttpAgent agent;
  // The same request is sent straight through the agent with Repeat::Safe. failure_text then names
  // both the final URL and the one it was redirected from.
  auto answer =
      agent.send({"GET", server.base_url() + "/api/suggest", {}, std::nullopt, Repeat::Safe});
  EXPECT_EQ(failure_text(answer), server.base_url() +
                                      "/api/v2/suggest: status code 410 (redirected from " +
                                      server.base_url() + "/api/suggest)");
}

TEST(RestCall, NoAnswerIsAnHttpErrorWithTheClientsDescription) {
  struct Case {
    const char* name;
    std::function<core::BrokerResult<void>(DxTradeBroker&)> call;
    std::string error;
  };
  // Only the start of each display is compared, because the client's own description of the
  // failure follows the URL.
  const Case cases[] = {
      {"look-up",
       [](DxTradeBroker& b) -> core::BrokerResult<void> {
         auto found = b.search_symbol("A");
         if (!found) return std::unexpected(found.error());
         return {};
       },
       "HTTP error: request to http://127.0.0.1:1/api/suggest?text=A failed: "},
      // A call that changes something also says that it was not sent.
      {"cancel",
       [](DxTradeBroker& b) -> core::BrokerResult<void> {
         auto cancelled = b.cancel_order("A", "C");
         if (!cancelled) return std::unexpected(cancelled.error());
         return {};
       },
       "HTTP error: No connection to the server: the cancel was not sent (request to "
       "http://127.0.0.1:1/api/orders/cancel?accountId=A&orderChainId=C failed: "},
  };
  // Nothing is expected to answer on port 1 of the local host, so each call fails without any
  // answer.
  auto broker =
      std::make_shared<DxTradeBroker>(DxTradeSessionParts{.base_url = "http://127.0.0.1:1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call(*broker);
    ASSERT_FALSE(result);
    // A failed connection is reported with the Http kind, the same kind as an error status.
    EXPECT_EQ(result.error().kind(), core::BrokerError::Kind::Http);
    EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
