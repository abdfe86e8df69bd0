// The WebSocket client against the scripted stream peer on loopback: handshake, reads, sends.
#include "dxtrade/ws_client.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dxtrade/refused_frames.hpp"
#include "tests/fakes/dxtrade_stream.hpp"
#include "tests/fakes/test_tls.hpp"

namespace orvantix::dxtrade {
namespace {

using namespace std::chrono_literals;
using fakes::DxtradeStream;
using fakes::StreamClientFrame;
using fakes::StreamListener;
using fakes::StreamScript;
using fakes::StreamStep;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

std::string stream_url_of(const StreamListener& listener) {
  std::string base = listener.base_url();
  return "ws" + base.substr(4) + "/client/connector?" + fakes::connector_query();
}

// Cookie comes first, then Origin, the only caller-given headers in every connect below.
std::vector<WsHeader> browser_headers(std::string cookie, std::string origin) {
  return {{"Cookie", std::move(cookie)}, {"Origin", std::move(origin)}};
}

// stream_ is declared before listener_ because the listener is built from it. Members are
// destroyed in reverse order, so the listener goes before the stream it serves.
class WsClientTest : public ::testing::Test {
 protected:
  // Throws instead of returning on failure: a gtest assertion cannot return a value from a
  // non-void function. The 2 s read time-out makes a read that never gets data fail the test
  // instead of blocking it.
  WsConnection open(WsClientSettings settings = {}) {
    auto connection = WsConnection::connect(stream_url_of(listener_),
                                            browser_headers("a=1", listener_.base_url()), settings);
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().text);
    if (!connection) throw std::runtime_error("no connection");
    connection->set_read_timeout(2s);
    return std::move(*connection);
  }

  DxtradeStream stream_;
  StreamListener listener_{stream_};
};

// Expectations are set before connecting so the stream checks this upgrade request. The
// header-name check is unordered but exact: any extra header the client adds, or a dropped empty
// Cookie, fails.
TEST_F(WsClientTest, HandshakeCarriesOnlyTheGivenHeadersAndTheUpgradeHeaders) {
  fakes::StreamExpectations expected;
  expected.host = "127.0.0.1:" + std::to_string(listener_.port());
  expected.origin = listener_.base_url();
  expected.cookie = "";  // an empty cookie is still sent
  stream_.set_expectations(expected);

  auto connection =
      WsConnection::connect(stream_url_of(listener_), browser_headers("", listener_.base_url()));
  ASSERT_TRUE(connection.has_value()) << connection.error().text;
  ASSERT_TRUE(stream_.wait_for_upgrades(1, 2s));
  auto upgrade = stream_.upgrades().front();
  EXPECT_THAT(upgrade.problems, IsEmpty());
  std::vector<std::string> names;
  for (const auto& header : upgrade.headers) names.push_back(header.first);
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                              "Sec-WebSocket-Version", "Cookie", "Origin"));
  EXPECT_EQ(upgrade.header("Connection"), "Upgrade");
}

// After the close frame a read reports Close with no data, and the next reports Error "connection
// closed". The ping is both returned to the caller and answered by the client.
TEST_F(WsClientTest, ReadsTellEveryKindOfMessageApart) {
  stream_.add_script({{StreamStep::text("hello"), StreamStep::binary(std::string("\x01\x02", 2)),
                       StreamStep::ping("p1"), StreamStep::text("after ping"),
                       // A pong that arrives after the server's close frame is not reported.
                       StreamStep::wait(100ms), StreamStep::close()}});
  WsConnection connection = open();

  struct Expected {
    WsReadKind kind;
    std::string data;
  };
  const std::vector<Expected> expected = {
      {WsReadKind::Text, "hello"}, {WsReadKind::Binary, std::string("\x01\x02", 2)},
      {WsReadKind::Ping, "p1"},    {WsReadKind::Text, "after ping"},
      {WsReadKind::Close, ""},     {WsReadKind::Error, "connection closed"},
  };
  // Reads must come back in script order, one message per read.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    WsReadResult read = connection.read();
    EXPECT_EQ(read.kind, expected[i].kind);
    EXPECT_EQ(read.data, expected[i].data);
  }
  // The ping was answered by the client on its own.
  bool ponged = false;
  // Looks among everything the client sent for a pong that echoes the ping's payload "p1".
  for (const auto& frame : stream_.client_frames())
    ponged |= frame.kind == StreamClientFrame::Kind::Pong && frame.data == "p1";
  EXPECT_TRUE(ponged);
}

// The peer waits 250 ms while each read waits 50 ms, so about four or five reads time out; at
// least 2 are required. The cap of 100 stops the loop if reads never stop timing out. After the
// time-outs, both messages arrive intact and in order.
TEST_F(WsClientTest, ATimedOutReadLeavesTheConnectionUsable) {
  stream_.add_script(
      {{StreamStep::wait(250ms), StreamStep::text("late"), StreamStep::text("next")}});
  WsConnection connection = open();
  connection.set_read_timeout(50ms);

  int timeouts = 0;
  WsReadResult read = connection.read();
  while (read.kind == WsReadKind::Timeout && timeouts < 100) {
    ++timeouts;
    read = connection.read();
  }
  EXPECT_GE(timeouts, 2);
  EXPECT_EQ(read.kind, WsReadKind::Text);
  EXPECT_EQ(read.data, "late");
  read = connection.read();
  EXPECT_EQ(read.kind, WsReadKind::Text);
  EXPECT_EQ(read.data, "next");
}

// Waiting for the open connection lets the stream record the client's frames before any are sent.
// Two recorded frames prove the second close sent nothing. The close frame has no status code.
// Afterwards reads report Error and sends fail.
TEST_F(WsClientTest, SendsTextAndClosesWithoutAStatusCode) {
  WsConnection connection = open();
  ASSERT_TRUE(stream_.wait_for_open_connections(1, 2s));
  ASSERT_TRUE(connection.send_text(R"({"type":"X"})").has_value());
  connection.close();
  connection.close();  // a second close does nothing

  ASSERT_TRUE(stream_.wait_for_client_frames(2, 2s));
  auto frames = stream_.client_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, StreamClientFrame::Kind::Text);
  EXPECT_EQ(frames[0].data, R"({"type":"X"})");
  EXPECT_EQ(frames[1].kind, StreamClientFrame::Kind::Close);
  EXPECT_EQ(frames[1].close_code, std::nullopt);
  EXPECT_EQ(connection.read().kind, WsReadKind::Error);
  EXPECT_FALSE(connection.send_text("more").has_value());
}

// kCap is 16 << 20 = 16,777,216 bytes. A message of exactly kCap is delivered, and one of kCap + 1
// ends the connection. The third message is never delivered, and every read after that keeps
// returning Error.
TEST_F(WsClientTest, AMessageBeyondSixteenMebibytesEndsTheConnection) {
  constexpr std::size_t kCap = std::size_t{16} << 20;
  EXPECT_EQ(WsClientSettings{}.max_message_bytes, kCap);
  stream_.add_script(
      {{StreamStep::text(std::string(kCap, 'a')), StreamStep::text(std::string(kCap + 1, 'b')),
        StreamStep::text("never read")}});
  WsConnection connection = open();
  connection.set_read_timeout(30s);  // a sanitizer build takes seconds over 16 MiB
  WsReadResult at_cap = connection.read();
  EXPECT_EQ(at_cap.kind, WsReadKind::Text);
  EXPECT_EQ(at_cap.data.size(), kCap);
  EXPECT_EQ(connection.read().kind, WsReadKind::Error);
  EXPECT_EQ(connection.read().kind, WsReadKind::Error);
}

// A dropped socket gives Error on the first read and again on the next; the error state persists.
TEST_F(WsClientTest, APeerThatDropsTheSocketEndsReadingWithAnError) {
  stream_.add_script({{StreamStep::drop()}});
  WsConnection connection = open();
  EXPECT_EQ(connection.read().kind, WsReadKind::Error);
  EXPECT_EQ(connection.read().kind, WsReadKind::Error);
}

// Each script with no steps answers one request with 302 to the same path. With 3 redirects the
// fourth request upgrades. With 4, the fourth 302 is not followed and the error mentions
// "redirect". Either way 4 requests reach the server. All stay on one server, so each keeps the
// cookie.
TEST_F(WsClientTest, FollowsAtMostThreeRedirects) {
  std::string location = "/client/connector?" + fakes::connector_query();
  struct Case {
    int redirects;
    bool connects;
  };
  for (Case c : {Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.redirects);
    std::size_t before = stream_.upgrades().size();
    for (int i = 0; i < c.redirects; ++i) stream_.add_script({{}, 302, location});
    auto connection = WsConnection::connect(stream_url_of(listener_),
                                            browser_headers("a=1", listener_.base_url()));
    EXPECT_EQ(connection.has_value(), c.connects);
    if (!connection) {
      EXPECT_THAT(connection.error().text, HasSubstr("redirect"));
    }
    EXPECT_EQ(stream_.upgrades().size() - before, 4u);
    // Each followed request carries the same headers.
    for (std::size_t i = before; i < stream_.upgrades().size(); ++i)
      EXPECT_EQ(stream_.upgrades()[i].header("Cookie"), "a=1");
  }
}

// An HTTP 403 answer to the upgrade is a Connect error whose text carries the status. Binding port
// 0 lets the system pick a free port. Closing the acceptor leaves that port with no listener, so
// the connect is refused and is also reported as a Connect error.
TEST_F(WsClientTest, RefusedAndUnreachableConnectsFail) {
  stream_.add_script({{}, 403});
  auto refused =
      WsConnection::connect(stream_url_of(listener_), browser_headers("", listener_.base_url()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WsConnectError::Kind::Connect);
  EXPECT_THAT(refused.error().text, HasSubstr("403"));

  // A port nobody listens on: bind one, learn its number, close it.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  auto unreachable = WsConnection::connect(fmt::format("ws://127.0.0.1:{}/x", port), {});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, WsConnectError::Kind::Connect);
}

// Malformed input is a BadRequest: a space in the path, no scheme, port 99999 above 65535, CR LF
// inside a header value, or a space in a header name. A readable URL the client cannot use, such
// as an ftp scheme or an empty host, is a Connect "URL error". The error may name the header
// (Cookie) but never repeats its value.
TEST(WsClientRequestTest, BadUrlsAndHeadersFailBeforeAnyNetworkActivity) {
  struct Case {
    std::string url;
    std::vector<WsHeader> headers;
    WsConnectError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:1/a b", {}, WsConnectError::Kind::BadRequest, "invalid URI"},
      {"no scheme here", {}, WsConnectError::Kind::BadRequest, "invalid URI"},
      {"ws://127.0.0.1:99999/", {}, WsConnectError::Kind::BadRequest, "port"},
      {"ws://127.0.0.1:1/",
       {{"Cookie", "a=1\r\nX-Evil: 1"}},
       WsConnectError::Kind::BadRequest,
       "Cookie"},
      {"ws://127.0.0.1:1/", {{"Bad Name", "v"}}, WsConnectError::Kind::BadRequest, "header name"},
      {"ftp://127.0.0.1:1/", {}, WsConnectError::Kind::Connect, "URL error"},
      {"ws:///path", {}, WsConnectError::Kind::Connect, "URL error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto connection = WsConnection::connect(c.url, c.headers);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind, c.kind);
    EXPECT_THAT(connection.error().text, HasSubstr(c.text));
    // A header value is never quoted back: it may hold a session cookie.
    EXPECT_THAT(connection.error().text, ::testing::Not(HasSubstr("X-Evil")));
  }
}

// The acceptor never calls accept, yet connects still complete in the kernel. connect_timeout
// alone must end the wait, well inside 2 s.
TEST(WsClientTimeoutTest, AServerThatNeverAnswersTheHandshakeTimesOut) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The kernel completes the TCP handshake from the backlog; nobody ever reads the request.
  WsClientSettings settings;
  settings.connect_timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto connection = WsConnection::connect(
      fmt::format("ws://127.0.0.1:{}/x", silent.local_endpoint().port()), {}, settings);
  ASSERT_FALSE(connection.has_value());
  EXPECT_THAT(connection.error().text, HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Builds a TLS server context from a test certificate chain and its key, both read from PEM text
// in memory.
boost::asio::ssl::context server_context(const fakes::TestTls& tls) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  context.use_certificate_chain(boost::asio::buffer(tls.certificate_pem));
  context.use_private_key(boost::asio::buffer(tls.key_pem), boost::asio::ssl::context::pem);
  return context;
}

// Only a certificate from the trusted CA that matches the address connects. A wrong name, an
// unknown CA, or no trusted_ca_pem (system roots only) each fail as a Connect error mentioning
// TLS. Each case builds its own stream and listener so nothing carries over between cases.
TEST(WsClientTlsTest, VerifiesTheCertificateAndTheHostName) {
  fakes::TestTls good = fakes::make_test_tls();
  fakes::TestTls wrong_name = fakes::make_test_tls({.dns = {"elsewhere.test"}, .ips = {}});
  fakes::TestTls other_ca = fakes::make_test_tls();
  struct Case {
    std::string name;
    const fakes::TestTls* served;
    std::optional<std::string> trusted;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"trusted CA, matching address", &good, good.ca_pem, true},
      {"certificate for another name", &wrong_name, wrong_name.ca_pem, false},
      {"certificate from an unknown CA", &good, other_ca.ca_pem, false},
      {"system roots only", &good, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = server_context(*c.served);
    DxtradeStream stream;
    stream.set_default_script({{StreamStep::text("secure hello")}});
    StreamListener listener(stream, &context);
    WsClientSettings settings;
    settings.trusted_ca_pem = c.trusted;
    settings.connect_timeout = 5s;
    auto connection = WsConnection::connect(stream_url_of(listener),
                                            browser_headers("a=1", listener.base_url()), settings);
    ASSERT_EQ(connection.has_value(), c.connects) << (connection ? "" : connection.error().text);
    if (connection) {
      connection->set_read_timeout(2s);
      WsReadResult read = connection->read();
      EXPECT_EQ(read.kind, WsReadKind::Text);
      EXPECT_EQ(read.data, "secure hello");
      EXPECT_TRUE(stream.wait_for_upgrades(1, 2s));
      EXPECT_THAT(stream.upgrades().front().problems, IsEmpty());
    } else {
      EXPECT_EQ(connection.error().kind, WsConnectError::Kind::Connect);
      EXPECT_THAT(connection.error().text, HasSubstr("TLS"));
    }
  }
}

// A script that writes `bytes` raw and then hangs: it never answers the client's close frame.
StreamScript hanging_after(std::string bytes) {
  StreamScript script{{StreamStep::raw(std::move(bytes))}};
  script.deaf = true;
  return script;
}

// The client fails the connection on each of these and sends its close frame; the read that
// met the message ends after the close wait, not with a time-out, though the peer never
// answers and keeps the socket open.
TEST(WsClientRefusalTest, AMessageItMustRefuseEndsTheReadThoughThePeerNeverClosesTheConnection) {
  fakes::TestTls tls = fakes::make_test_tls();
  auto context = server_context(tls);
  WsClientSettings settings;
  settings.trusted_ca_pem = tls.ca_pem;
  // With a 100 ms close wait, a read on a refused frame must end well within 1 s, far below the 2
  // s read time-out.
  settings.close_timeout = 100ms;
  // Every refused frame is tried both over plain TCP and over TLS.
  for (bool over_tls : {false, true}) {
    DxtradeStream stream;
    StreamListener listener(stream, over_tls ? &context : nullptr);
    // Each refused frame gets its own hanging script and its own connection. The list is built
    // from the client's message cap.
    for (const auto& refused : test_frames::refused_frames(settings.max_message_bytes)) {
      SCOPED_TRACE(fmt::format("{} over {}", refused.name, over_tls ? "TLS" : "TCP"));
      stream.add_script(hanging_after(refused.bytes));
      auto connection = WsConnection::connect(
          stream_url_of(listener), browser_headers("a=1", listener.base_url()), settings);
      ASSERT_TRUE(connection.has_value()) << connection.error().text;
      connection->set_read_timeout(2s);
      const auto started = Clock::now();
      EXPECT_EQ(connection->read().kind, WsReadKind::Error);
      EXPECT_LT(Clock::now() - started, 1s);  // the close wait, not the 2 s read time-out
      // The failed connection keeps reporting Error on later reads.
      EXPECT_EQ(connection->read().kind, WsReadKind::Error);
      connection->close();  // the socket is closed already: nothing is left to wait for
      EXPECT_LT(Clock::now() - started, 1s);
    }
  }
}

TEST(WsClientRedirectTest, TheCookieStaysWithItsServerAndTlsIsNeverLeft) {
  fakes::TestTls tls = fakes::make_test_tls();
  auto context = server_context(tls);
  DxtradeStream elsewhere_stream;
  StreamListener elsewhere(elsewhere_stream);
  const std::string elsewhere_url =
      "ws://127.0.0.1:" + std::to_string(elsewhere.port()) + "/client/connector";
  struct Case {
    std::string name;
    bool tls;
    std::string error;  // empty: connects
  };
  for (const Case& c :
       {Case{"to another port", false, ""}, Case{"out of TLS", true, "wss:// to ws://"}}) {
    SCOPED_TRACE(c.name);
    DxtradeStream stream;
    stream.add_script({{}, 302, elsewhere_url});
    StreamListener listener(stream, c.tls ? &context : nullptr);
    WsClientSettings settings;
    settings.trusted_ca_pem = tls.ca_pem;
    std::size_t before = elsewhere_stream.upgrades().size();
    auto connection = WsConnection::connect(
        stream_url_of(listener), browser_headers("sid=secret", listener.base_url()), settings);
    if (c.error.empty()) {
      ASSERT_TRUE(connection.has_value()) << connection.error().text;
      auto upgrades = elsewhere_stream.upgrades();
      ASSERT_EQ(upgrades.size(), before + 1);
      EXPECT_EQ(upgrades.back().header("Cookie"), std::nullopt);
      EXPECT_EQ(upgrades.back().header("Origin"), listener.base_url());
    } else {
      ASSERT_FALSE(connection.has_value());
      EXPECT_THAT(connection.error().text, HasSubstr(c.error));
      EXPECT_EQ(elsewhere_stream.upgrades().size(), before);
    }
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
