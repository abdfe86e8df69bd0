// The fake DXtrade server itself: exact recording, answer sequences, the upgrade on its HTTP port.
#include "tests/fakes/dxtrade_server.hpp"

#include <gtest/gtest.h>

#include "dxtrade/http_agent.hpp"
#include "dxtrade/ws_client.hpp"
#include "tests/dxtrade/fake_session.hpp"

namespace orvantix::dxtrade {
namespace {

using fakes::DxTradeServer;
using fakes::HttpAnswer;
using testing_support::Transport;

// Each test gets a fresh server for the transport under test, so the recorded requests never carry
// over from one test to the next.
class FakeServer : public ::testing::TestWithParam<Transport> {
 protected:
  FakeServer() : server_(testing_support::options_for(GetParam())) {}
  DxTradeServer server_;
};

TEST_P(FakeServer, RecordsRequestsAsSentAndPlaysSequences) {
  // The sequence plays its answers in order and then keeps repeating the last one, so three calls
  // give "200 first", "201 then", "201 then".
  server_.route_sequence("POST", "/api/x",
                         {HttpAnswer::text("first"), HttpAnswer::text("then", 201)});
  HttpAgent agent(testing_support::agent_settings_for(server_));
  // Duplicate names, mixed case, a double blank inside a value and an empty value show that the
  // server records headers exactly as sent. Nothing is merged or normalized.
  HeaderList headers = {
      {"X-One", "1"}, {"x-two", "two  words"}, {"X-One", "again"}, {"X-Empty", ""}};
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto answer = agent.send(
        {"POST", server_.base_url() + "/api/x?a=1&b=%20", headers, "body " + std::to_string(i)});
    ASSERT_TRUE(answer) << answer.error().text;
    bodies.push_back(std::to_string(answer->status) + " " + answer->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"200 first", "201 then", "201 then"}));
  // The third request is checked. Its raw target keeps the percent-escape undecoded, and the query
  // is the part after '?'.
  auto request = server_.requests().at(2);
  EXPECT_EQ(request.target, "/api/x?a=1&b=%20");
  EXPECT_EQ(request.query(), "a=1&b=%20");
  EXPECT_EQ(request.body, "body 2");
  // The headers the agent adds on its own are filtered out, so only the caller's four remain, in
  // their original order.
  EXPECT_EQ(request.headers_without({"Host", "User-Agent", "Accept", "Accept-Encoding",
                                     "Content-Length", "Content-Type"}),
            (fakes::HeaderPairs{
                {"X-One", "1"}, {"x-two", "two  words"}, {"X-One", "again"}, {"X-Empty", ""}}));
  // Name lookup ignores case: "x-one" matches both X-One lines.
  EXPECT_EQ(request.header_count("x-one"), 2u);
}

TEST_P(FakeServer, AcceptsTheWebSocketUpgradeOnTheSamePort) {
  server_.route("GET", "/", HttpAnswer::text("start page"));
  server_.stream().add_script({.steps = {fakes::StreamStep::text("hello from the stream")}});
  HttpAgent agent(testing_support::agent_settings_for(server_));
  // A plain HTTP request comes first, to show that HTTP routing and the upgrade share one port.
  ASSERT_TRUE(agent.send({"GET", server_.base_url() + "/", {}, std::nullopt}));

  std::string url = server_.base_url();
  // Swaps the scheme in front of "://" for ws or wss and keeps the host and port.
  url.replace(0, url.find("://"), GetParam() == Transport::Tls ? "wss" : "ws");
  WsClientSettings settings;
  // Under TLS the client must trust the fake server's CA certificate, or the handshake fails.
  if (server_.tls()) settings.trusted_ca_pem = server_.tls()->ca_pem;
  std::vector<WsHeader> headers = {{"Cookie", "JSESSIONID=node01abc"},
                                   {"Origin", server_.base_url()}};
  auto connection = WsConnection::connect(url + "/client/connector?" + fakes::connector_query(),
                                          headers, settings);
  ASSERT_TRUE(connection) << connection.error().text;
  // Bounds the read so that a missing frame fails the test instead of hanging it.
  connection->set_read_timeout(std::chrono::seconds(5));
  auto message = connection->read();
  EXPECT_EQ(message.kind, WsReadKind::Text);
  EXPECT_EQ(message.data, "hello from the stream");
  connection->close();

  // The stream records each upgrade request with its headers. Exactly one is expected here,
  // carrying the cookie the client sent.
  auto upgrades = server_.stream().upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("Cookie"), "JSESSIONID=node01abc");
  EXPECT_EQ(server_.requests().size(), 1u);  // the upgrade is the stream's, not an HTTP route's
}

INSTANTIATE_TEST_SUITE_P(Transports, FakeServer,
                         ::testing::Values(Transport::Plain, Transport::Tls),
                         testing_support::transport_name);

}  // namespace
}  // namespace orvantix::dxtrade
