// dxtrade_connect end to end against the fake DXtrade server: login, sessions, guard, route.
#include "dxtrade/connect.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dxtrade/broker.hpp"
#include "dxtrade/login.hpp"
#include "dxtrade/ws_connect.hpp"
#include "tests/dxtrade/fast_clocks.hpp"
#include "tests/dxtrade/stream_frames.hpp"
#include "tests/fakes/dxtrade_server.hpp"
#include "tests/fakes/silent_listener.hpp"

namespace orvantix::dxtrade {
namespace {

using namespace std::chrono_literals;
using namespace test_frames;
using testing::fast_clocks;
using core::BrokerError;
using fakes::HttpAnswer;
using fakes::StreamClientFrame;
using fakes::StreamStep;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every open here runs with the debug lines on (this file runs in the debug program,
// debug_lines_on.cpp), so the lines that must never carry a secret are all written.

constexpr const char* kUser = "trader-joe";
// These credential strings are also what the diagnostic-line test searches stderr for, so changing
// them changes what that test can catch.
constexpr const char* kPassword = "pa55-w0rd";
constexpr const char* kToken = "tok-8f2e";
// The start page carries kToken in a meta tag named csrf. The open is expected to read it back and
// send it as X-CSRF-Token on the calls after the login.
const std::string kStartPage =
    std::string(R"(<html><head><meta name="csrf" content=")") + kToken + R"("></head></html>)";

// One stream session as the server plays it right after the upgrade.
std::vector<StreamStep> session_script(const std::string& tracking_id,
                                       const std::vector<std::string>& envelopes) {
  // The fake plays these two steps in order on a stream connection: the handshake with the
  // tracking id, then one burst frame bundling all the envelopes the sync reads.
  return {StreamStep::text(fakes::handshake_frame(tracking_id)),
          StreamStep::text(fakes::burst_frame(envelopes))};
}

// The accounts of the login: A1 and A2 paper, L1 live.
const std::vector<AccountSpec> kAccounts = {{"A1"}, {"A2"}, {"L1", false}};

// Fixture behind every open here: stored credentials, one answer per REST endpoint the open uses,
// and a config pointing at the fake with A1 configured.
class ConnectTest : public ::testing::Test {
 protected:
  // With the default routes an open succeeds. The start page sets JSESSIONID, the login answers
  // successful and sets DXAUTH, and the switch sets SWITCHED. Tests override single routes to
  // change one step.
  explicit ConnectTest(fakes::ServerOptions server_options = {})
      : server_(std::move(server_options)) {
    store_.write("username", kUser);
    store_.write("password", kPassword);
    server_.route("GET", "/",
                  HttpAnswer::text(kStartPage).set_cookie("JSESSIONID=start; Path=/; HttpOnly"));
    server_.route("POST", "/api/auth/login",
                  HttpAnswer::json(R"({"loginInfoTO":{"successful":true}})")
                      .set_cookie("DXAUTH=logged-in; Path=/"));
    server_.route("POST", "/api/accounts/switch", HttpAnswer::text("").set_cookie("SWITCHED=yes"));
    server_.route("PUT", "/api/userSettings", HttpAnswer::json("{}"));
    // The configured URL ends in a slash, while broker.base_url() is expected to equal the
    // server's URL without one, so the open trims it.
    config_.broker.base_url = server_.base_url() + "/";
    config_.account.id = "A1";
  }

  // Each open reads the credentials from store_. Over TLS it trusts the fake's CA for both HTTP
  // and the WebSocket. fast_clocks is the default so that the sync waits stay short.
  core::BrokerResult<core::OpenedBroker> open(const DxTradeClocks& clocks = fast_clocks()) {
    DxTradeConnectOptions options;
    options.clocks = clocks;
    options.credentials = &store_;
    if (server_.tls()) {
      options.http.trusted_ca_pem = server_.tls()->ca_pem;
      options.websocket.trusted_ca_pem = server_.tls()->ca_pem;
    }
    return dxtrade_connect(config_, options);
  }

  // The A1 session that has its stock route and the setting for it.
  std::vector<StreamStep> settled_a1_session() {
    // A1 is current, its default route is ARCA, and the settings already hold the stock route, so
    // the open needs no second session and writes no setting.
    return session_script(kTrackingA, {accounts({"A1"}, kAccounts), routes("A1", "ARCA"),
                                       user_settings(stock_route_setting("A1"), "ARCA")});
  }

  // Reaches the DXtrade-only accessors by downcasting; a broker of another type makes the
  // reference dynamic_cast throw std::bad_cast.
  static const DxTradeBroker& dx(const core::OpenedBroker& opened) {
    return dynamic_cast<const DxTradeBroker&>(*opened.broker);
  }

  std::vector<fakes::RecordedRequest> requests(std::string_view path) {
    return server_.requests_to(path);
  }

  fakes::DxTradeServer server_;
  core::MemoryCredentialStore store_;
  core::Config config_;
};

// Runs each test twice, over plain HTTP and over TLS with a test certificate, chosen by the bool
// parameter.
class ConnectOverTransportTest : public ConnectTest, public ::testing::WithParamInterface<bool> {
 protected:
  ConnectOverTransportTest()
      : ConnectTest(GetParam() ? fakes::ServerOptions{fakes::make_test_tls()}
                               : fakes::ServerOptions{}) {}
};

TEST_P(ConnectOverTransportTest, OpensWithOneSessionWhenTheConfiguredAccountIsCurrent) {
  server_.stream().add_script({settled_a1_session()});
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();

  EXPECT_EQ(core::current_account_id(opened->state), "A1");
  EXPECT_TRUE(opened->state.connected);
  EXPECT_EQ(opened->state.status, "Connected");
  const DxTradeBroker& broker = dx(*opened);
  EXPECT_EQ(broker.base_url(), server_.base_url());
  EXPECT_EQ(broker.csrf_token(), kToken);
  EXPECT_EQ(broker.tracking_id(), kTrackingA);
  EXPECT_EQ(broker.order_route(), "ARCA");
  EXPECT_EQ(broker.active_account(), "A1");
  // The header lists the cookies in name order (DXAUTH, JSESSIONID, SWITCHED), not in the order
  // the start page, the login and the switch set them.
  EXPECT_EQ(broker.cookies().header(), "DXAUTH=logged-in; JSESSIONID=start; SWITCHED=yes");

  // Start page, login with the stored credentials, then the switch with the login's cookies.
  auto start = requests("/");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].method, "GET");
  auto logins = requests("/api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  // The body is compact JSON with the password key first. The login carries only the start page's
  // cookie and no CSRF header.
  EXPECT_EQ(logins[0].body, R"({"password":"pa55-w0rd","username":"trader-joe"})");
  EXPECT_EQ(logins[0].header("Cookie"), "JSESSIONID=start");
  EXPECT_EQ(logins[0].header_count("X-CSRF-Token"), 0u);
  auto switches = requests("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].query(), "accountId=A1");
  EXPECT_EQ(switches[0].header("X-CSRF-Token"), kToken);
  // The switch carries no SWITCHED cookie, because that cookie comes in its own answer.
  EXPECT_EQ(switches[0].header("Cookie"), "DXAUTH=logged-in; JSESSIONID=start");
  EXPECT_THAT(requests("/api/userSettings"), IsEmpty());

  // One upgrade, with the login's cookies; nothing sent on it since the setting exists.
  auto upgrades = server_.stream().upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_THAT(upgrades[0].problems, IsEmpty());
  // The upgrade also lacks SWITCHED. The single session here was opened with the login's cookies
  // only.
  EXPECT_EQ(upgrades[0].header("Cookie"), "DXAUTH=logged-in; JSESSIONID=start");
  // Origin is the server's URL without the trailing slash the config has.
  EXPECT_EQ(upgrades[0].header("Origin"), server_.base_url());
  EXPECT_THAT(server_.stream().client_frames(), IsEmpty());

  // The starter holds the same connection: what the server sends now reaches the events.
  auto started = std::move(opened->starter)();
  ASSERT_TRUE(started.has_value());
  server_.stream().push(frame(quote("MSFT", 3)));
  bool priced = false;
  // Polls at most 20 times for 200 ms each, about 4 s in all, skipping anything that is not a
  // broker event and any price for another symbol.
  for (int i = 0; i < 20 && !priced; ++i) {
    auto next = started->events.recv_timeout(200ms);
    if (auto* event = std::get_if<core::BrokerEvent>(&next))
      if (auto* price = std::get_if<core::event::PriceUpdate>(event))
        priced = price->quote.symbol == "MSFT";
  }
  EXPECT_TRUE(priced);
  // Once nobody receives, the reader ends at its next heartbeat.
  started->events = core::EventReceiver();
  started->thread.join();
}

// Gives the instantiations the suffixes http and https instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, ConnectOverTransportTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// The server keeps the stream busy with heartbeat frames faster than the read time-out, so
// no send of the reader ever fails: the broker's disconnect still ends the stream, with its
// close frame, while the event pump has not yet let go of the receiving end.
TEST_F(ConnectTest, TheBrokersDisconnectEndsTheStreamThoughTheServerKeepsItBusy) {
  fakes::StreamScript busy{settled_a1_session()};
  // A quarter of the read time-out, so about four heartbeats arrive within every read window and
  // no read ever times out.
  busy.heartbeat = fast_clocks().stream_read_timeout / 4;
  server_.stream().add_script(std::move(busy));
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto started = std::move(opened->starter)();
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(server_.stream().open_connections(), 1u);

  opened->broker->disconnect();
  // The open connection count drops to zero only after the broker's close, which the last client
  // frame confirms.
  EXPECT_TRUE(server_.stream().wait_for_open_connections(0, 5s));
  auto frames = server_.stream().client_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, StreamClientFrame::Kind::Close);
  EXPECT_EQ(frames.back().close_code, std::nullopt);
  started->thread.join();
  opened->broker->disconnect();  // again: nothing more happens
}

TEST_F(ConnectTest, WithoutAConfiguredAccountTheServersCurrentOneIsSwitchedTo) {
  // With no configured account the open takes the current account from the first session and still
  // sends a switch to it.
  config_.account.id.reset();
  server_.stream().add_script({settled_a1_session()});
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto switches = requests("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].query(), "accountId=A1");
  EXPECT_EQ(server_.stream().upgrades().size(), 1u);
  EXPECT_EQ(dx(*opened).active_account(), "A1");
}

// The server sends its burst at once and then nothing until a heartbeat that the read
// time-out would wait for: the open still returns once the settling window is over.
TEST_F(ConnectTest, TheOpenReturnsWhenTheSyncSettlesThoughTheServerThenStaysSilent) {
  DxTradeClocks clocks = fast_clocks();
  // A read time-out far beyond the settle, so an open that waited it out is told apart from one
  // that returned when the sync settled however busy the machine is.
  clocks.sync_read_timeout = 60s;
  server_.stream().add_script({settled_a1_session()});
  const auto started = std::chrono::steady_clock::now();
  auto opened = open(clocks);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(core::current_account_id(opened->state), "A1");
  // The lower bound is the sum of the three waits the open always spends: the settle time, then
  // the pause and the window around the switch.
  EXPECT_GE(took, clocks.sync_settle + clocks.switch_pause + clocks.switch_window);
  // The upper bound shows the open did not wait for a read to time out.
  EXPECT_LT(took, clocks.sync_read_timeout);
}

TEST_F(ConnectTest, ASwitchToAnotherAccountOpensASecondSessionAndKeepsTheLocateLists) {
  // A2 is configured but the first session reports A1, so the open switches and consumes the
  // second script.
  config_.account.id = "A2";
  // Only this first session sends the locate destinations; the check below shows they are kept
  // through the switch.
  server_.stream().add_script({session_script(
      kTrackingA, {accounts({"A1"}, kAccounts), locate_destinations({"LOCA", "LOCB"})})});
  server_.stream().add_script(
      {session_script(kTrackingB, {accounts({"A2"}, kAccounts), routes("A2", "EDGX"),
                                   user_settings(stock_route_setting("A2"), "EDGX")})});
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();

  EXPECT_EQ(core::current_account_id(opened->state), "A2");
  EXPECT_THAT(opened->state.short_locate_destinations, ElementsAre("LOCA", "LOCB"));
  EXPECT_EQ(dx(*opened).tracking_id(), kTrackingB);
  EXPECT_EQ(dx(*opened).order_route(), "EDGX");

  auto upgrades = server_.stream().upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_THAT(upgrades[1].problems, IsEmpty());
  // The second upgrade carries the cookies the switch answer set.
  EXPECT_EQ(upgrades[1].header("Cookie"), "DXAUTH=logged-in; JSESSIONID=start; SWITCHED=yes");
  // The first connection was closed with a close frame without a code.
  ASSERT_TRUE(server_.stream().wait_for_client_frames(1, 2s));
  auto frames = server_.stream().client_frames();
  ASSERT_EQ(frames.size(), 1u);
  // Connection 0 is the first session. The second session stays open, so its connection has sent
  // nothing.
  EXPECT_EQ(frames[0].connection, 0u);
  EXPECT_EQ(frames[0].kind, StreamClientFrame::Kind::Close);
  EXPECT_EQ(frames[0].close_code, std::nullopt);
}

TEST_F(ConnectTest, TheStartPageGivesTheTokenAndTheFirstCookies) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, HttpAnswer>> pages;  // by path; "/" is asked first
    std::string token;
    std::string login_cookie;
  };
  const std::vector<Case> cases = {
      {"a redirect: only the final answer counts",
       {{"/", HttpAnswer::redirect(302, "/home").set_cookie("EARLY=1")},
        {"/home", HttpAnswer::text(kStartPage).set_cookie("JSESSIONID=final")}},
       kToken,
       "JSESSIONID=final"},
      {"no second marker after the first",
       {{"/", HttpAnswer::text(R"(<meta content="x"><meta name="csrf">)")
                  .set_cookie("JSESSIONID=plain")}},
       "",
       "JSESSIONID=plain"},
      {"a token that would add a header line is dropped",
       {{"/", HttpAnswer::text("<meta name=\"csrf\" content=\"tok\r\nX-Injected: 1\">")
                  .set_cookie("JSESSIONID=crlf")}},
       "",
       "JSESSIONID=crlf"},
      {"a token that is not ASCII is dropped",
       {{"/", HttpAnswer::text("<meta name=\"csrf\" content=\"tok-\xC3\xA9\">")
                  .set_cookie("JSESSIONID=utf8")}},
       "",
       "JSESSIONID=utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the recorded requests are cleared. Routes from earlier cases stay in place unless a
    // case sets the same path again.
    server_.clear_requests();
    for (const auto& [path, answer] : c.pages) server_.route("GET", path, answer);
    server_.stream().add_script({settled_a1_session()});
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(dx(*opened).csrf_token(), c.token);
    auto logins = requests("/api/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].header("Cookie"), c.login_cookie);
    // The later calls carry the token, even an empty one.
    auto switches = requests("/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].header("X-CSRF-Token"), c.token);
    // An absent header reads as an empty optional, so this shows the injected line never became a
    // header of its own.
    EXPECT_FALSE(switches[0].header("X-Injected"));
  }
}

TEST_F(ConnectTest, PlainHttpToAnotherHostFailsBeforeAnythingIsSent) {
  // A name that can never resolve: reaching the network would fail with an HTTP error
  // instead, and a broken credential store shows the refusal comes before it is even read.
  config_.broker.base_url = "http://dxtrade.invalid/";
  // Any read of the password now fails. Getting a config error instead shows the URL check runs
  // before the store is touched.
  store_.fail_entry("password", core::CredentialError::no_storage_access("locked"));
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  // Plain http is refused for any host but the loopback names listed in the message.
  EXPECT_EQ(opened.error().kind(), BrokerError::Kind::Config);
  EXPECT_EQ(opened.error().display(),
            "config error: the base URL must use https: http://dxtrade.invalid would send the user "
            "name and "
            "password in the clear (plain http is allowed only to localhost, 127.0.0.1 or ::1)");
}

// The connect time-out stays 30 seconds; the call's own limit cuts every wait shorter.
TEST_F(ConnectTest, AServerThatNeverAnswersEndsTheOpenWithinTheCallLimit) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<HttpAnswer> held_answer;  // none: the connect never completes
  };
  // The two held cases use a held answer on the start page or on the login. The first case routes
  // nothing and points the open at a silent listener instead.
  const Case cases[] = {
      {"the connect never completes", "", std::nullopt},
      {"the start page is held", "", HttpAnswer::held()},
      {"the login is held", "/api/auth/login", HttpAnswer::held()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fakes::SilentListener> silent;
    std::string base = server_.base_url();
    server_.route("GET", "/", HttpAnswer::text(kStartPage));
    if (c.held_answer) {
      // An empty path stands for the start page (a GET); any other path is the POST of that
      // request.
      const bool start_page = std::string_view(c.path).empty();
      server_.route(start_page ? "GET" : "POST", start_page ? "/" : c.path, *c.held_answer);
    } else {
      silent.emplace();
      base = silent->base_url();
    }
    config_.broker.base_url = base;
    // The options are built by hand instead of through open() so that request_limit can be
    // shortened.
    DxTradeConnectOptions options;
    options.clocks = fast_clocks();
    options.credentials = &store_;
    options.clocks.request_limit =
        1000ms;  // the start page must still come in time for the login case
    auto opened = dxtrade_connect(config_, options);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), BrokerError::Kind::Http);
    // Every case ends with an Http error that names the full URL of the request left waiting.
    EXPECT_THAT(opened.error().display(), HasSubstr("request to " + base + c.path + " failed: "));
  }
}

TEST_F(ConnectTest, AnotherOriginNeverSetsTheSessionsCookiesOrToken) {
  // Another server on loopback is another origin: its port differs.
  fakes::DxTradeServer elsewhere;
  const std::string evil_page = R"(<meta name="csrf" content="evil-token">)";
  elsewhere.route("GET", "/home", HttpAnswer::text(evil_page).set_cookie("JSESSIONID=fixed"));
  // /bounce sends the browser back to this server's /home, so in that case the final answer comes
  // from the right origin after passing through another one.
  elsewhere.route("GET", "/bounce", HttpAnswer::redirect(302, server_.base_url() + "/home"));
  struct Case {
    std::string name;
    std::string start_redirect;  // where the start page sends the browser
  };
  const std::vector<Case> cases = {
      {"redirected to another origin", elsewhere.base_url() + "/home"},
      {"through another origin and back", elsewhere.base_url() + "/bounce"},
  };
  // This server's own /home also sets JSESSIONID=fixed. In the bounce case the start page is still
  // discarded, because its redirects passed through another origin.
  server_.route("GET", "/home", HttpAnswer::text(kStartPage).set_cookie("JSESSIONID=fixed"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    server_.route("GET", "/", HttpAnswer::redirect(302, c.start_redirect));
    server_.stream().add_script({settled_a1_session()});
    ::testing::internal::CaptureStderr();
    auto opened = open();
    std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_THAT(lines, HasSubstr("[auth] start page answered from another origin"));
    // The open still succeeds, but without a token or any start-page cookie.
    EXPECT_EQ(dx(*opened).csrf_token(), "");
    auto logins = requests("/api/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    // The login is still sent, with an empty Cookie header.
    EXPECT_EQ(logins[0].header("Cookie"), "");
    auto switches = requests("/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].header("X-CSRF-Token"), "");
    EXPECT_THAT(switches[0].header("Cookie").value_or(""), Not(HasSubstr("fixed")));
  }

  // A login that another origin answers has not logged this session in, whatever it says.
  server_.route("GET", "/", HttpAnswer::text(kStartPage).set_cookie("JSESSIONID=start"));
  // The login is redirected to another origin that claims success and sets a cookie.
  server_.route("POST", "/api/auth/login",
                HttpAnswer::redirect(302, elsewhere.base_url() + "/api/auth/login"));
  elsewhere.route(
      "GET", "/api/auth/login",
      HttpAnswer::json(R"({"loginInfoTO":{"successful":true}})").set_cookie("DXAUTH=fixed"));
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), BrokerError::Kind::Login);
  EXPECT_EQ(opened.error().display(), "login failed: the login was answered from another origin (" +
                                          elsewhere.base_url() + "/api/auth/login)");
  EXPECT_EQ(server_.stream().upgrades().size(), 2u);  // only the two opens above
}

TEST_F(ConnectTest, ARefusedLoginEndsTheOpenBeforeAnyStream) {
  struct Case {
    std::string name;
    HttpAnswer answer;
    BrokerError::Kind kind;
    std::string text;
  };
  // successful must be the JSON boolean true: the string "true" or a missing key is a refused
  // login. A body that is not JSON is an Io error, and a 401 is an Http error even with a
  // successful body.
  const std::vector<Case> cases = {
      {"not successful", HttpAnswer::json(R"({"loginInfoTO":{"successful":false}})"),
       BrokerError::Kind::Login,
       "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  }\n}"},
      {"the text true", HttpAnswer::json(R"({"loginInfoTO":{"successful":"true"}})"),
       BrokerError::Kind::Login, "login failed: Login failed: "},
      {"no such key", HttpAnswer::json(R"({"error":"bad"})"), BrokerError::Kind::Login,
       "login failed: Login failed: "},
      {"not JSON", HttpAnswer::text("<html>"), BrokerError::Kind::Io, "Failed to read JSON: "},
      {"error status", HttpAnswer::json(R"({"loginInfoTO":{"successful":true}})", 401),
       BrokerError::Kind::Http, "HTTP error: HTTP 401 from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("POST", "/api/auth/login", c.answer);
    auto opened = open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), c.kind);
    EXPECT_THAT(opened.error().display(), HasSubstr(c.text));
  }
  // Across all cases no stream was opened and no switch was sent.
  EXPECT_THAT(server_.stream().upgrades(), IsEmpty());
  EXPECT_THAT(requests("/api/accounts/switch"), IsEmpty());
}

TEST_F(ConnectTest, AHostileLoginAnswerIsRefusedWithinBounds) {
  // Nested brackets used to be parsed and dumped whole: 100,000 levels ended the program.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  server_.route("POST", "/api/auth/login", HttpAnswer::json(deep));
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), BrokerError::Kind::Io);
  // The parser stops at 128 levels and reports an Io error.
  EXPECT_THAT(opened.error().display(),
              HasSubstr("Failed to read JSON: nesting deeper than 128 levels"));

  // A refused login quotes the server's answer, but only its first few thousand characters.
  const std::string padding(1'000'000, 'x');
  server_.route(
      "POST", "/api/auth/login",
      HttpAnswer::json(R"({"loginInfoTO":{"successful":false},"pad":")" + padding + R"("})"));
  opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), BrokerError::Kind::Login);
  const std::string text = opened.error().display();
  const std::string head =
      "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  },";
  EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("xxx…"));
  // The length is the prefix, then kRefusedAnswerChars of the pretty-printed answer, then the
  // ellipsis. The ellipsis is three bytes in UTF-8, and the cut text is ASCII, so its characters
  // are bytes.
  EXPECT_EQ(text.size(), std::string("login failed: Login failed: ").size() + kRefusedAnswerChars +
                             std::string("…").size());
  EXPECT_THAT(server_.stream().upgrades(), IsEmpty());
}

TEST_F(ConnectTest, TheLiveAccountGuardJudgesTheCurrentAndTheConfiguredAccount) {
  struct Case {
    std::string name;
    std::optional<std::string> configured;
    bool allow_live;
    unsigned switch_status;
    std::vector<std::vector<StreamStep>> sessions;
    std::optional<BrokerError> error;
  };
  // The current account in these sessions is A1 (paper), L1 (live) or none at all.
  const auto a1 = session_script(kTrackingA, {accounts({"A1"}, kAccounts)});
  const auto l1 = session_script(kTrackingA, {accounts({"L1", false}, kAccounts)});
  const auto none = session_script(kTrackingA, {accounts({}, kAccounts)});
  // The guard's second argument matches the account's listed flag, and is nullopt when the account
  // is not listed or there is none. With no current account the name is unknown.
  const std::vector<Case> cases = {
      {"a live current account",
       "L1",
       false,
       200,
       {l1},
       BrokerError::live_account_guard("L1", false)},
      {"a live current account, live allowed", "L1", true, 200, {l1}, std::nullopt},
      // The server refused the switch and stays on the paper account, but orders would go
      // out for the configured live one.
      {"configured live account the server did not switch to",
       "L1",
       false,
       403,
       {a1, a1},
       BrokerError::live_account_guard("L1", false)},
      {"configured account the server does not list",
       "GHOST",
       false,
       403,
       {a1, a1},
       BrokerError::live_account_guard("GHOST", std::nullopt)},
      {"the same, live allowed", "GHOST", true, 403, {a1, a1}, std::nullopt},
      {"no current account",
       std::nullopt,
       false,
       200,
       {none},
       BrokerError::live_account_guard("unknown", std::nullopt)},
      {"no current account, live allowed", std::nullopt, true, 200, {none}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.account.id = c.configured;
    config_.account.allow_live = c.allow_live;
    // Only the status decides whether the switch succeeds; here 403 means it is refused.
    server_.route("POST", "/api/accounts/switch",
                  HttpAnswer::text("no such account", c.switch_status));
    for (const auto& session : c.sessions) server_.stream().add_script({session});
    auto opened = open();
    if (c.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      // On success the active account is the configured one, even when the switch was refused
      // (GHOST), and nullopt when nothing is configured.
      EXPECT_EQ(dx(*opened).active_account(), c.configured);
    }
  }
}

TEST_F(ConnectTest, WithNoAccountAtAllAndLiveAllowedNothingIsSwitchedOrWritten) {
  config_.account.id.reset();
  config_.account.allow_live = true;
  // There is no current account and no listed account.
  server_.stream().add_script({session_script(kTrackingA, {accounts({}, {})})});
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_THAT(requests("/api/accounts/switch"), IsEmpty());
  EXPECT_THAT(requests("/api/userSettings"), IsEmpty());
  EXPECT_THAT(server_.stream().client_texts(), IsEmpty());
  EXPECT_EQ(dx(*opened).active_account(), std::nullopt);
  EXPECT_EQ(dx(*opened).order_route(), std::nullopt);
}

TEST_F(ConnectTest, AMissingStockRouteSettingIsWrittenOverTheStream) {
  struct Case {
    std::string name;
    std::vector<std::string> envelopes;
    std::string route;
  };
  // The route written is the account's default route when the sync knows one, and SMART otherwise.
  const std::vector<Case> cases = {
      {"the account's default route", {accounts({"A1"}, kAccounts), routes("A1", "ARCA")}, "ARCA"},
      {"no default route known", {accounts({"A1"}, kAccounts)}, "SMART"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Client texts pile up across cases, so the count before the open is the baseline.
    std::size_t before = server_.stream().client_texts().size();
    server_.stream().add_script({session_script(kTrackingA, c.envelopes)});
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(dx(*opened).order_route(), c.route);
    // The write is waited for instead of assumed to have arrived by the time the open returns.
    ASSERT_TRUE(server_.stream().wait_for_client_frames(before + 1, 2s));
    auto texts = server_.stream().client_texts();
    ASSERT_EQ(texts.size(), before + 1);
    // The key joins DEFAULT_ORDER_ROUTE_, the account id and " STOCK". On the stream it is wrapped
    // in a SAVE_USER_SETTINGS message.
    EXPECT_EQ(texts.back(), R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":")" + c.route +
                                R"("}},"type":"SAVE_USER_SETTINGS"})");
  }
  // With the stream write working, the REST endpoint is never used.
  EXPECT_THAT(requests("/api/userSettings"), IsEmpty());
}

TEST_F(ConnectTest, WhenTheStreamWriteFailsTheSettingGoesOverRest) {
  struct Case {
    std::string name;
    unsigned status;
    bool warning;
  };
  for (const Case& c :
       {Case{"fallback accepted", 200, false}, Case{"fallback refused", 500, true}}) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    // Only the status of the REST fallback changes between the cases.
    server_.route("PUT", "/api/userSettings", HttpAnswer::json("{}", c.status));
    // The server closes the stream right after the sync, so the settings message cannot go.
    server_.stream().add_script(
        {{StreamStep::text(fakes::handshake_frame(kTrackingA)),
          StreamStep::text(frame(accounts({"A1"}, kAccounts))), StreamStep::close()}});
    ::testing::internal::CaptureStderr();
    auto opened = open();
    std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // With no routes in this sync the route falls back to SMART.
    EXPECT_EQ(dx(*opened).order_route(), "SMART");

    auto puts = requests("/api/userSettings");
    ASSERT_EQ(puts.size(), 1u);
    // The REST body is the bare settings object, without the stream's type wrapper.
    EXPECT_EQ(puts[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}})");
    EXPECT_EQ(puts[0].header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(puts[0].header("X-CSRF-Token"), kToken);
    // The PUT goes after the switch, so it carries SWITCHED.
    EXPECT_EQ(puts[0].header("Cookie"), "DXAUTH=logged-in; JSESSIONID=start; SWITCHED=yes");
    // Only those three of the browser headers.
    for (const char* absent :
         {"Origin", "Referer", "X-Requested-With", "X-Atmosphere-tracking-id", "Sec-Fetch-Mode"})
      EXPECT_EQ(puts[0].header_count(absent), 0u) << absent;
    EXPECT_THAT(lines, HasSubstr("[connect] WS settings write failed: WebSocket error: "));
    // The warning appears only when the REST fallback is refused.
    EXPECT_EQ(lines.find("[connect] WARNING: Could not set default stock route via REST: ") !=
                  std::string::npos,
              c.warning);
    if (c.warning) {
      EXPECT_THAT(lines, HasSubstr("/api/userSettings: status code 500"));
    }
  }
}

TEST_F(ConnectTest, NoDiagnosticLineCarriesACredentialTheTokenOrACookie) {
  // A2 is configured but the first session is on A1, so a second session opens and closes at once.
  // That forces the REST fallback, whose 500 answer makes every diagnostic path write a line.
  config_.account.id = "A2";
  server_.route("PUT", "/api/userSettings", HttpAnswer::json("{}", 500));
  server_.stream().add_script({session_script(kTrackingA, {accounts({"A1"}, kAccounts)})});
  server_.stream().add_script(
      {{StreamStep::text(fakes::handshake_frame(kTrackingB)),
        StreamStep::text(frame(accounts({"A2"}, kAccounts))), StreamStep::close()}});
  ::testing::internal::CaptureStderr();
  auto opened = open();
  std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_THAT(lines, HasSubstr("[connect] default_stock_route=None user_has_stock_route=false"));
  EXPECT_THAT(lines, HasSubstr("[connect] USER_SETTINGS missing STOCK route — setting "
                               "DEFAULT_ORDER_ROUTE_A2 STOCK=SMART"));
  // The user name, password, token, cookie names and cookie values must appear in no line.
  for (const char* secret : {kUser, kPassword, kToken, "JSESSIONID", "logged-in", "SWITCHED"})
    EXPECT_THAT(lines, Not(HasSubstr(secret))) << secret;
}

TEST(LoginPiecesTest, TheCsrfTokenIsReadFromTheMetaTag) {
  struct Case {
    std::string page;
    std::string token;
  };
  // The token is the first content attribute after the csrf name, and an unclosed value gives
  // nothing. Control characters or non-ASCII bytes empty it, while spaces and printable
  // punctuation pass.
  const std::vector<Case> cases = {
      {R"(<meta name="csrf" content="abc-123">)", "abc-123"},
      {R"(<meta content="early" x><meta name="csrf" id="m" content="later">)", "later"},
      {R"(<meta name="csrf">)", ""},              // no content after the name
      {R"(<meta content="x" name="csrf">)", ""},  // content only before the name
      {R"(<meta name="csrf" content="unclosed)", ""},
      {"<meta name=\"csrf\" content=\"a\rb\">", ""},  // would end the header line
      {"<meta name=\"csrf\" content=\"a\nX-Injected: 1\">", ""},
      {"<meta name=\"csrf\" content=\"a\tb\">", ""},
      {"<meta name=\"csrf\" content=\"\xE2\x82\xAC"
       "1\">",
       ""},  // not ASCII
      {R"(<meta name="csrf" content="a b~!">)", "a b~!"},
      {"<html></html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(extract_csrf_token(c.page), c.token);
  }
}

TEST(LoginPiecesTest, TheLoginBodyIsCompactWithThePasswordFirst) {
  // The quote in the user name is escaped, and the password key comes before the username key.
  EXPECT_EQ(login_body({.username = "u\"1", .password = "p"}),
            R"({"password":"p","username":"u\"1"})");
}

}  // namespace
}  // namespace orvantix::dxtrade
