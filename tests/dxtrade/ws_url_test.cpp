// Reading WebSocket URLs and redirect locations: what goes into the Host header and the
// request line, and which server a redirect leads to.
#include "dxtrade/ws_url.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvantix::dxtrade {
namespace {

using ::testing::StartsWith;

// Mirrors the fields of WsUrl that a request uses, so each case can state them in one brace list.
struct SplitUrl {
  bool tls;
  std::string host, port, authority, target;
};

// A failed ASSERT here returns from this helper only, so the calling loop goes on to the next
// case.
void expect_split(const std::expected<WsUrl, WsConnectError>& parsed, const SplitUrl& expected) {
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->tls, expected.tls);
  EXPECT_EQ(parsed->host, expected.host);
  EXPECT_EQ(parsed->port, expected.port);
  EXPECT_EQ(parsed->authority, expected.authority);
  EXPECT_EQ(parsed->target, expected.target);
}

TEST(WsUrlTest, SplitsAUrlAsTheRequestNeedsIt) {
  struct Case {
    const char* url;
    SplitUrl expected;
  };
  // Cases cover several rules. The default port follows the scheme (80 or 443), and the authority
  // keeps a port or user info only when written. A fragment is dropped. A missing path becomes
  // "/", even before a bare query. IPv6 brackets leave the host but stay in the authority. The
  // scheme matches in any case while the host keeps its case.
  const Case cases[] = {
      {"ws://dx.example/client/connector?x=1",
       {false, "dx.example", "80", "dx.example", "/client/connector?x=1"}},
      {"WSS://Dx.Example", {true, "Dx.Example", "443", "Dx.Example", "/"}},
      {"wss://dx.example:8443?x", {true, "dx.example", "8443", "dx.example:8443", "/?x"}},
      {"ws://[::1]:9000/a#part", {false, "::1", "9000", "[::1]:9000", "/a"}},
      {"ws://user:pw@dx.example/a", {false, "dx.example", "80", "user:pw@dx.example", "/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    expect_split(parse_ws_url(c.url), c.expected);
  }
}

TEST(WsUrlTest, RefusesWhatCannotFormARequest) {
  struct Case {
    const char* url;
    WsConnectError::Kind kind;
    const char* text;
  };
  // Malformed text is a BadRequest, while well-formed but unusable URLs (a non-WebSocket scheme,
  // an empty host) are Connect errors.
  const Case cases[] = {
      {"ws://[::1/a", WsConnectError::Kind::BadRequest, "invalid URI: bad IPv6 host"},
      {"ws://[::1]x/a", WsConnectError::Kind::BadRequest, "invalid URI: bad authority"},
      {"ws://dx.example:8x/", WsConnectError::Kind::BadRequest, "invalid URI: bad port"},
      {"1ws://dx.example/", WsConnectError::Kind::BadRequest, "invalid URI: bad scheme"},
      {"http://dx.example/", WsConnectError::Kind::Connect,
       "URL error: unsupported URL scheme \"http\""},
      {"ws://:80/", WsConnectError::Kind::Connect, "URL error: no host name in the URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_ws_url(c.url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, c.kind);
    EXPECT_EQ(parsed.error().text, c.text);
  }
}

TEST(WsUrlTest, ARedirectLeadsWhereItsLocationSays) {
  const auto from = parse_ws_url("wss://dx.example:8443/client/connector?session=1");
  ASSERT_TRUE(from);
  struct Case {
    const char* location;
    SplitUrl expected;
  };
  // http and https map to ws and wss with their default ports. A scheme-relative location keeps
  // TLS. An absolute path keeps the server and drops its query. A relative "stream" resolves
  // against /client/connector to /client/stream.
  const Case cases[] = {
      {"https://other.example/ws", {true, "other.example", "443", "other.example", "/ws"}},
      {"http://other.example/ws", {false, "other.example", "80", "other.example", "/ws"}},
      {"//other.example:9/ws", {true, "other.example", "9", "other.example:9", "/ws"}},
      {"/elsewhere?a=1", {true, "dx.example", "8443", "dx.example:8443", "/elsewhere?a=1"}},
      {"stream", {true, "dx.example", "8443", "dx.example:8443", "/client/stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    expect_split(follow_location(*from, c.location), c.expected);
  }
  // A scheme that maps to no WebSocket scheme is refused as a Connect error.
  auto bad = follow_location(*from, "ftp://other.example/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, WsConnectError::Kind::Connect);
  EXPECT_THAT(bad.error().text, StartsWith("URL error: bad redirect location: "));
}

TEST(WsUrlTest, TheSameServerIsTheSameSchemeHostAndPort) {
  const auto first = parse_ws_url("ws://Dx.Example/a");
  ASSERT_TRUE(first);
  struct Case {
    const char* url;
    bool same;
  };
  // Comparison ignores the path and host case, and an explicit :80 equals the ws default; a
  // different scheme, port or host is another server.
  const Case cases[] = {
      {"ws://dx.example:80/b", true},
      {"wss://dx.example:80/a", false},
      {"ws://dx.example:81/a", false},
      {"ws://other.example/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto other = parse_ws_url(c.url);
    ASSERT_TRUE(other);
    EXPECT_EQ(same_server(*first, *other), c.same);
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
