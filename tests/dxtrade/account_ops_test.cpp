// Account switch, short locates and the operations that send nothing, against the fake server.
#include "dxtrade/account_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "dxtrade/broker.hpp"
#include "tests/dxtrade/debug_lines.hpp"
#include "tests/dxtrade/fake_session.hpp"

namespace orvantix::dxtrade {
namespace {

// The short-locate lines are debug lines: this file runs in the debug program
// (debug_lines_on.cpp), with them on.

using fakes::DxTradeServer;
using fakes::HeaderPairs;
using fakes::HttpAnswer;
using testing_support::broker_on;
using testing_support::debug_lines_of;
using testing_support::Transport;

// Replaces each "{base}" in an expected text with the fake server's base URL, so tables can be
// written before the server's address is known; "{base}/a" becomes the base URL followed by "/a".
// Each pass searches again from the start.
std::string with_base(std::string text, const DxTradeServer& server) {
  for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}")) {
    // 6 is the length of "{base}".
    text.replace(at, 6, server.base_url());
  }
  return text;
}

// ---- Account switch -----------------------------------------------------------------------------

class SwitchAccount : public ::testing::TestWithParam<Transport> {
 protected:
  // The fake server is built with the options for the test's transport parameter, so every test of
  // this fixture runs once over plain HTTP and once over TLS, as the instantiation below lists.
  SwitchAccount() : server_(testing_support::options_for(GetParam())) {}
  DxTradeServer server_;
};

// The switch answer sets DXSESSION=s-100. The cancel route is there only so the later call has
// something to reach.
TEST_P(SwitchAccount, SendsTheSwitchHeadersAndTakesTheNewCookies) {
  server_.route("POST", "/api/accounts/switch",
                HttpAnswer::json("{}").set_cookie("DXSESSION=s-100; Path=/; HttpOnly"));
  server_.route("DELETE", "/api/orders/cancel", HttpAnswer::json("{}"));
  auto broker = broker_on(server_);
  ASSERT_TRUE(broker->switch_account("ACC 2")) << "switch refused";
  EXPECT_EQ(broker->active_account(), "ACC 2");

  // The test expects the switch to be the first request the server recorded.
  auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // The account id travels only in the query, percent-encoded: the space in "ACC 2" becomes %20,
  // and the body stays empty.
  EXPECT_EQ(request.target, "/api/accounts/switch?accountId=ACC%202");
  EXPECT_EQ(request.body, "");
  const std::string base = server_.base_url();
  // CSRF token, Cookie and Origin come from the session broker_on builds. The Cookie value is the
  // session's starting jar, before the switch answer is taken.
  HeaderPairs expected = {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", "csrf-7f3a"},
      {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", R"("Linux")"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base},
      {"Referer", base + "/"},
      {"Cookie", "DXSESSION=s-99; JSESSIONID=node01abc"},
  };
  // Host, User-Agent and Content-Length are left out of the comparison; every other header must
  // match the list.
  EXPECT_EQ(request.headers_without({"Host", "User-Agent", "Content-Length"}), expected);

  // Later calls carry the cookies the switch answer set.
  ASSERT_TRUE(broker->cancel_order("ACC 2", "chain-1"));
  // DXSESSION now holds the switch answer's value while JSESSIONID is unchanged: the answer's
  // Set-Cookie is merged into the jar, not put in its place.
  EXPECT_EQ(server_.requests_to("/api/orders/cancel").at(0).header("Cookie"),
            "DXSESSION=s-100; JSESSIONID=node01abc");
}

INSTANTIATE_TEST_SUITE_P(Transports, SwitchAccount,
                         ::testing::Values(Transport::Plain, Transport::Tls),
                         testing_support::transport_name);

// A refusal (400, 500) reports the status, URL and body. A 502 is reported as the fate being
// unknown. A failed connect says nothing was sent. In every failing case the account stays ACC-1.
TEST(SwitchAccountOutcomes, ARefusedSwitchIsAnErrorAndKeepsTheAccount) {
  struct Case {
    const char* name;
    std::optional<HttpAnswer> answer;  // none: nobody listens
    std::string error;                 // empty: the switch succeeds
    std::string auth_line;             // empty: none written
  };
  const Case cases[] = {
      {"accepted", HttpAnswer::json("{}").set_cookie("DXSESSION=new"), "", ""},
      {"refused", HttpAnswer::text("Account ACC-9 not found", 400).set_cookie("DXSESSION=new"),
       "HTTP error: HTTP 400 from {base}/api/accounts/switch?accountId=ACC-9: Account ACC-9 not "
       "found",
       "[auth] switch_account got 400 for account ACC-9: Account ACC-9 not found"},
      {"server error", HttpAnswer::text("", 500),
       "HTTP error: HTTP 500 from {base}/api/accounts/switch?accountId=ACC-9: ",
       "[auth] switch_account got 500 for account ACC-9: "},
      // A gateway's answer for the server: taken or not, the back end stays where it was.
      {"gateway", HttpAnswer::text("", 502),
       "HTTP error: No answer from the server: the account may have been switched "
       "({base}/api/accounts/switch?accountId=ACC-9: status code 502)",
       "[auth] switch_account got 502 for account ACC-9: "},
      {"unreachable", std::nullopt,
       "HTTP error: No connection to the server: the switch was not sent (request to "
       "http://127.0.0.1:1/api/accounts/switch?accountId=ACC-9 failed: ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    std::shared_ptr<DxTradeBroker> broker;
    // Without an answer the broker is built straight from session parts pointing at port 1, with
    // ACC-1 active, so both branches start from the same account.
    if (c.answer) {
      server.route("POST", "/api/accounts/switch", *c.answer);
      broker = broker_on(server);
    } else {
      broker = std::make_shared<DxTradeBroker>(
          DxTradeSessionParts{.base_url = "http://127.0.0.1:1", .active_account = "ACC-1"});
    }
    core::BrokerResult<void> switched;
    // debug_lines_of returns the debug lines written while the callback ran.
    auto lines = debug_lines_of([&] { switched = broker->switch_account("ACC-9"); });
    if (c.error.empty()) {
      EXPECT_TRUE(switched);
      EXPECT_EQ(broker->active_account(), "ACC-9");
    } else {
      ASSERT_FALSE(switched);
      // Only a prefix is compared: in the unreachable case the text ends with the transport's own
      // failure message.
      EXPECT_TRUE(switched.error().display().starts_with(with_base(c.error, server)))
          << switched.error().display();
      // Even after the 502, where the server may have switched, the broker keeps its old account.
      EXPECT_EQ(broker->active_account(), "ACC-1");
    }
    if (c.auth_line.empty()) {
      // gtest evaluates the streamed message only on failure, that is when lines is not empty, so
      // front() is never called on an empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.auth_line});
    }
    // The answer's cookies are taken whatever its status.
    if (c.answer && std::ranges::any_of(c.answer->headers,
                                        [](const auto& h) { return h.first == "Set-Cookie"; })) {
      // Both the accepted and the refused answer set DXSESSION=new, so a 400 refusal still updates
      // the jar.
      EXPECT_EQ(broker->cookies().snapshot().at("DXSESSION"), "new");
    }
  }
}

// Called directly, a non-success status is a successful result carrying the status and body, with
// refused() true; turning it into an error is left to the caller.
TEST(SwitchAccountRequest, AnErrorStatusIsReportedNotFailed) {
  DxTradeServer server;
  server.route("POST", "/api/accounts/switch",
               HttpAnswer::text("nope", 403).set_cookie("JSESSIONID=fresh"));
  HttpAgent agent;
  SessionCookies cookies(CookieMap{{"JSESSIONID", "old"}});
  core::BrokerResult<SwitchAnswer> answer;
  auto lines = debug_lines_of(
      [&] { answer = switch_account_request(agent, server.base_url(), "", "ACC-3", cookies); });
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_TRUE(answer->refused());
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "nope");
  EXPECT_EQ(cookies.snapshot(), (CookieMap{{"JSESSIONID", "fresh"}}));
  EXPECT_EQ(lines,
            std::vector<std::string>{"[auth] switch_account got 403 for account ACC-3: nope"});
  // An empty CSRF argument still sends the header, empty. The tracking-id header is not sent at
  // all.
  EXPECT_EQ(server.requests().at(0).header("X-CSRF-Token"), "");
  EXPECT_FALSE(server.requests().at(0).header("X-Atmosphere-tracking-id"));
}

// Four switches, each answered after 20 ms, run beside four threads of five cancels each. Each
// switch answer echoes its own query into DXSESSION, which ties the stored cookie to the answer
// that set it.
TEST(SwitchAccountConcurrency, OtherCallsRunWhileASwitchIsInFlight) {
  DxTradeServer server;
  server.route("POST", "/api/accounts/switch", [](const fakes::RecordedRequest& request) {
    return HttpAnswer::json("{}")
        .set_cookie("DXSESSION=" + request.query())
        .delayed(std::chrono::milliseconds(20));
  });
  server.route("DELETE", "/api/orders/cancel", HttpAnswer::json("{}"));
  auto broker = broker_on(server);
  std::vector<std::thread> threads;
  // Atomic because eight threads may increment it at once.
  std::atomic<int> failures = 0;
  for (int i = 0; i < 4; ++i) {
    // i is copied so each thread switches to its own account. The rest is captured by reference,
    // which holds because every thread is joined before the test ends.
    threads.emplace_back([&, i] {
      if (!broker->switch_account("ACC-" + std::to_string(i))) ++failures;
    });
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        if (!broker->cancel_order("ACC-1", "c")) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Whichever switch finished last left both its account and its cookie.
  std::string account = broker->active_account().value_or("");
  EXPECT_TRUE(account.starts_with("ACC-")) << account;
  // Only the prefix is checked: which of the four switches lands last depends on timing.
  EXPECT_TRUE(broker->cookies().snapshot().at("DXSESSION").starts_with("accountId=ACC-"));
}

// ---- Short locates ------------------------------------------------------------------------------

TEST(ShortLocates, EachCallPostsItsQueryWithAnEmptyBody) {
  struct Case {
    const char* name;
    std::function<core::BrokerResult<void>(DxTradeBroker&)> call;
    std::optional<std::string> account;
    std::string target;
    std::vector<std::string> lines;
  };
  // NSDQ and ARCA produce the same target, so the destination never reaches the query. Only issue
  // logs the answer body. Without an active account, accountId is sent empty and "L 2" is encoded
  // as L%202.
  const Case cases[] = {
      {"issue",
       [](DxTradeBroker& b) { return b.request_short_locate("AAPL", 100, "ARCA"); },
       "ACC-1",
       "/api/shortlocate/issue?accountId=ACC-1&symbol=AAPL&quantity=100",
       {"[sls] POST {base}/api/shortlocate/issue?accountId=ACC-1&symbol=AAPL&quantity=100",
        R"([sls] issue response: {"locateId":"L-1"})"}},
      {"destination is not sent",
       [](DxTradeBroker& b) { return b.request_short_locate("AAPL", 100, "NSDQ"); },
       "ACC-1",
       "/api/shortlocate/issue?accountId=ACC-1&symbol=AAPL&quantity=100",
       {"[sls] POST {base}/api/shortlocate/issue?accountId=ACC-1&symbol=AAPL&quantity=100",
        R"([sls] issue response: {"locateId":"L-1"})"}},
      {"accept",
       [](DxTradeBroker& b) { return b.accept_short_locate("L-1"); },
       "ACC-1",
       "/api/shortlocate/accept?accountId=ACC-1&shortLocateOrderId=L-1",
       {"[sls] POST {base}/api/shortlocate/accept?accountId=ACC-1&shortLocateOrderId=L-1 "
        "(accept)"}},
      {"decline",
       [](DxTradeBroker& b) { return b.decline_short_locate("L-1"); },
       "ACC-1",
       "/api/shortlocate/decline?accountId=ACC-1&locateId=L-1",
       {"[sls] POST {base}/api/shortlocate/decline?accountId=ACC-1&locateId=L-1 (decline)"}},
      {"no active account",
       [](DxTradeBroker& b) { return b.decline_short_locate("L 2"); },
       std::nullopt,
       "/api/shortlocate/decline?accountId=&locateId=L%202",
       {"[sls] POST {base}/api/shortlocate/decline?accountId=&locateId=L%202 (decline)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    for (const char* path :
         {"/api/shortlocate/issue", "/api/shortlocate/accept", "/api/shortlocate/decline"}) {
      server.route("POST", path, HttpAnswer::json(R"({"locateId":"L-1"})"));
    }
    // The active_account field overrides the session's account; nullopt leaves none.
    auto broker = broker_on(server, {.active_account = c.account});
    core::BrokerResult<void> result;
    auto lines = debug_lines_of([&] { result = c.call(*broker); });
    EXPECT_TRUE(result) << result.error().display();
    auto request = server.requests().at(0);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, "");
    // The empty body is sent with an explicit zero length. The tracking id trk-42 comes from the
    // session setup.
    EXPECT_EQ(request.header("Content-Length"), "0");
    EXPECT_EQ(request.header("X-Atmosphere-tracking-id"), "trk-42");
    std::vector<std::string> expected;
    for (const auto& line : c.lines) expected.push_back(with_base(line, server));
    EXPECT_EQ(lines, expected);
  }
}

TEST(ShortLocates, FailuresNameTheUrlAndStatus) {
  struct Case {
    const char* name;
    std::function<core::BrokerResult<void>(DxTradeBroker&)> call;
    const char* path;
    std::string error;
    std::string failed_line;
  };
  const Case cases[] = {
      {"issue refused",
       [](DxTradeBroker& b) { return b.request_short_locate("AAPL", 100, "ARCA"); },
       "/api/shortlocate/issue",
       "HTTP error: Short locate issue failed: "
       "{base}/api/shortlocate/issue?accountId=ACC-1&symbol=AAPL&quantity=100: "
       "status code 500",
       "[sls] issue failed: {base}/api/shortlocate/issue?accountId=ACC-1&symbol=AAPL&quantity=100: "
       "status code 500"},
      {"accept refused", [](DxTradeBroker& b) { return b.accept_short_locate("L-1"); },
       "/api/shortlocate/accept",
       "HTTP error: Short locate accept failed: "
       "{base}/api/shortlocate/accept?accountId=ACC-1&shortLocateOrderId=L-1: "
       "status code 400",
       "[sls] accept failed: {base}/api/shortlocate/accept?accountId=ACC-1&shortLocateOrderId=L-1: "
       "status code 400"},
      {"decline refused", [](DxTradeBroker& b) { return b.decline_short_locate("L-1"); },
       "/api/shortlocate/decline",
       "HTTP error: Short locate decline failed: "
       "{base}/api/shortlocate/decline?accountId=ACC-1&locateId=L-1: "
       "status code 409",
       "[sls] decline failed: {base}/api/shortlocate/decline?accountId=ACC-1&locateId=L-1: status "
       "code 409"},
  };
  // Statuses pair with cases by index. The answer body "quote expired" appears in neither the
  // error nor the line: both name only the URL and status.
  const unsigned statuses[] = {500, 400, 409};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    server.route("POST", c.path, HttpAnswer::text("quote expired", statuses[i]));
    auto broker = broker_on(server);
    core::BrokerResult<void> result;
    auto lines = debug_lines_of([&] { result = c.call(*broker); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), with_base(c.error, server));
    // The first line is the POST line; only the failure line that follows is compared.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], with_base(c.failed_line, server));
  }

  // The broker points at port 1 on loopback. Only a prefix is compared because the transport's
  // failure text follows.
  auto unreachable = std::make_shared<DxTradeBroker>(
      DxTradeSessionParts{.base_url = "http://127.0.0.1:1", .active_account = "ACC-1"});
  core::BrokerResult<void> result;
  debug_lines_of([&] { result = unreachable->accept_short_locate("L-1"); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with(
      "HTTP error: No connection to the server: the acceptance was not sent (request to "
      "http://127.0.0.1:1/api/shortlocate/accept?accountId=ACC-1&shortLocateOrderId=L-1 failed: "))
      << result.error().display();
}

// Zero and a negative quantity are refused with a message naming the value.
TEST(ShortLocates, AQuantityNotAboveZeroIsRefusedBeforeSending) {
  DxTradeServer server;
  auto broker = broker_on(server);
  for (std::int64_t quantity : {std::int64_t{0}, std::int64_t{-5}}) {
    auto result = broker->request_short_locate("AAPL", quantity, "ARCA");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "HTTP error: Short locate issue failed: quantity must be above 0, not " +
                  std::to_string(quantity));
  }
  // No recorded request shows the check happens before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

// ---- The operations that send nothing -----------------------------------------------------------

TEST(RemainingOperations, SendNothing) {
  DxTradeServer server;
  auto broker = broker_on(server);
  EXPECT_EQ(broker->name(), "dxtrade");
  // The lists come on the stream only: no snapshot, and no empty list that would wipe them.
  auto positions = broker->get_positions();
  // The call succeeds but holds no value, unlike an empty list.
  ASSERT_TRUE(positions);
  EXPECT_FALSE(positions->has_value());
  auto orders = broker->get_orders();
  ASSERT_TRUE(orders);
  EXPECT_FALSE(orders->has_value());
  // A second disconnect is also accepted. Together they neither clear the active account nor send
  // a request.
  broker->disconnect();
  broker->disconnect();
  EXPECT_EQ(broker->active_account(), "ACC-1");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvantix::dxtrade
