// The HTTP agent against the fake server: TLS checks, redirects, codings, limits, pooling.
#include "dxtrade/http_agent.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "dxtrade/rest_call.hpp"
#include "dxtrade/tcp_keepalive.hpp"
#include "tests/dxtrade/fake_session.hpp"
#include "tests/fakes/refusing_h2_server.hpp"
#include "tests/fakes/silent_listener.hpp"

namespace orvantix::dxtrade {
namespace {

using fakes::BodyCoding;
using fakes::DxTradeServer;
using fakes::HttpAnswer;
using namespace std::chrono_literals;
using testing_support::agent_settings_for;
using testing_support::tls_options;

// A look-up: it may reuse a connection.
HttpRequest get(std::string url, HeaderList headers = {}) {
  return {"GET", std::move(url), std::move(headers), std::nullopt, Repeat::Safe};
}

// Answers are read alike whether libcurl reads them (look-ups) or the agent's own reader of
// the calls that go out once.
constexpr Repeat kBothReaders[] = {Repeat::Safe, Repeat::Never};

std::string reader_name(Repeat repeat) { return repeat == Repeat::Safe ? "look-up" : "change"; }

TEST(HttpAgentTls, TrustsAServerSignedByTheGivenCa) {
  DxTradeServer server(tls_options());
  server.route("GET", "/", HttpAnswer::text("start page"));
  HttpAgent agent(agent_settings_for(server));
  auto answer = agent.send(get(server.base_url() + "/"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "start page");
}

TEST(HttpAgentTls, RefusesPeersItCannotVerify) {
  struct Case {
    const char* name;
    fakes::CertificateNames certificate_names;
    bool trust_test_ca;
  };
  const Case cases[] = {
      // The system's roots know nothing of the test CA: the chain cannot be verified.
      {"unknown CA", {}, false},
      // A trusted chain for another host name is still refused.
      {"wrong host name", {.dns = {"elsewhere.test"}, .ips = {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server(tls_options(c.certificate_names));
    server.route("GET", "/", HttpAnswer::text("must not be served"));
    HttpAgentSettings settings;
    if (c.trust_test_ca) settings.trusted_ca_pem = server.tls()->ca_pem;
    HttpAgent agent(settings);
    auto answer = agent.send(get(server.base_url() + "/"));
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().text.find(server.base_url()), std::string::npos)
        << answer.error().text;
    EXPECT_TRUE(server.requests().empty());
  }
}

// The look-ups (libcurl) and the calls that go out once (the agent's own TLS) hold a server's
// certificate to the same rules: a wildcard stands for one whole label, never part of one.
TEST(HttpAgentTls, BothTransportsGiveTheSameVerdictOnACertificatesNames) {
  struct Case {
    const char* host;
    const char* certificate_name;
    bool accepted;
  };
  const Case cases[] = {
      {"trade.example", "trade.example", true},
      {"trade.example", "TRADE.Example", true},
      {"trade.example", "tr*.example", false},
      {"trade.example", "*.example", false},  // a wildcard needs two labels after it
      {"desk.trade.example", "*.trade.example", true},
      {"desk.trade.example", "de*.trade.example", false},
      {"desk.trade.example", "*sk.trade.example", false},
      {"desk.trade.example", "d*k.trade.example", false},
      {"desk.trade.example", "*.desk.trade.example", false},
      {"desk.trade.example", "other.trade.example", false},
  };
  for (const auto& c : cases) {
    DxTradeServer server(tls_options({.dns = {c.certificate_name}, .ips = {}}));
    server.route("GET", "/", HttpAnswer::text("served"));
    HttpAgentSettings settings = agent_settings_for(server);
    settings.host_addresses = {{c.host, {"127.0.0.1"}}};
    HttpAgent agent(settings);
    for (Repeat repeat : kBothReaders) {
      SCOPED_TRACE(fmt::format("{} for {}, {}", c.certificate_name, c.host, reader_name(repeat)));
      HttpRequest request = get(fmt::format("https://{}:{}/", c.host, server.port()));
      request.repeat = repeat;
      auto answer = agent.send(request);
      EXPECT_EQ(answer.has_value(), c.accepted) << (answer ? answer->body : answer.error().text);
      if (!answer) {
        EXPECT_FALSE(answer.error().request_sent) << answer.error().text;
      }
    }
    EXPECT_EQ(server.requests().size(), c.accepted ? 2u : 0u);
  }
}

TEST(HttpAgentCodings, DecodesCompressedBodies) {
  const std::string body = R"({"suggests":[{"name":"AAPL","description":"Apple Inc. – ünïcode"}]})";
  const BodyCoding codings[] = {BodyCoding::Gzip, BodyCoding::Deflate, BodyCoding::Brotli,
                                BodyCoding::Zstd};
  DxTradeServer server;
  HttpAgent agent(agent_settings_for(server));
  for (Repeat repeat : kBothReaders) {
    for (BodyCoding coding : codings) {
      SCOPED_TRACE(reader_name(repeat) + ", " + std::string(fakes::coding_token(coding)));
      server.route("GET", "/api/suggest", HttpAnswer::json(body).coded(coding));
      HttpRequest request =
          get(server.base_url() + "/api/suggest", {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
      request.repeat = repeat;
      auto answer = agent.send(request);
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->body, body);
      EXPECT_FALSE(answer->body_error);
    }
  }
}

TEST(HttpAgentLimits, ReadsBodiesUpToTenMebibytes) {
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  struct Case {
    const char* name;
    HttpAnswer answer;
    bool readable;
  };
  const Case cases[] = {
      {"exactly the limit", HttpAnswer::text(std::string(kLimit, 'a')), true},
      {"one byte more", HttpAnswer::text(std::string(kLimit + 1, 'a')), false},
      // The limit counts decoded bytes: a small compressed body may unpack far beyond it.
      {"compressed beyond the limit",
       HttpAnswer::text(std::string(kLimit + 4096, '0')).coded(BodyCoding::Gzip), false},
  };
  DxTradeServer server;
  HttpAgent agent;  // the session's own settings
  for (const auto& c : cases) {
    for (Repeat repeat : kBothReaders) {
      SCOPED_TRACE(reader_name(repeat) + ", " + c.name);
      server.route("GET", "/big", c.answer);
      HttpRequest request = get(server.base_url() + "/big");
      request.repeat = repeat;
      auto answer = agent.send(request);
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->status, 200);
      if (c.readable) {
        EXPECT_FALSE(answer->body_error);
        EXPECT_EQ(answer->body.size(), kLimit);
      } else {
        ASSERT_TRUE(answer->body_error);
        EXPECT_NE(answer->body_error->find("larger than 10485760 bytes"), std::string::npos)
            << *answer->body_error;
      }
    }
  }
}

TEST(HttpAgentLimits, ASilentServerEndsTheCallAfterTheRequestTimeout) {
  DxTradeServer server;
  server.route("GET", "/api/slow", HttpAnswer::text("late").delayed(30s));
  HttpAgentSettings settings;
  settings.request_timeout = 200ms;
  HttpAgent agent(settings);
  auto answer = agent.send(get(server.base_url() + "/api/slow"));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("/api/slow"), std::string::npos) << answer.error().text;
}

TEST(HttpAgentTransport, NoListenerIsATransportFailure) {
  HttpAgent agent;
  auto answer = agent.send(get("http://127.0.0.1:1/api/suggest"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text.starts_with("request to http://127.0.0.1:1/api/suggest failed: "))
      << answer.error().text;
}

TEST(HttpAgentTransport, IgnoresProxySettingsOfTheEnvironment) {
  // A proxy that does not exist: any use of it would fail the call.
  const char* variables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                             "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  for (const char* name : variables) ::setenv(name, "http://127.0.0.1:1", 1);
  DxTradeServer plain;
  DxTradeServer secure(tls_options());
  for (DxTradeServer* server : {&plain, &secure}) {
    SCOPED_TRACE(server->base_url());
    server->route("GET", "/", HttpAnswer::text("direct"));
    HttpAgent agent(agent_settings_for(*server));
    auto answer = agent.send(get(server->base_url() + "/"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "direct");
  }
  for (const char* name : variables) ::unsetenv(name);
}

TEST(HttpAgentTransport, RefusesHeaderValuesThatWouldBreakTheRequest) {
  DxTradeServer server;
  HttpAgent agent;
  const char* values[] = {"a\r\nX-Injected: 1", "a\nb", "a\rb"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    auto answer = agent.send(get(server.base_url() + "/", {{"X-CSRF-Token", value}}));
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().text.find("X-CSRF-Token"), std::string::npos) << answer.error().text;
  }
  EXPECT_FALSE(server.wait_for_requests(1, 50ms));
}

TEST(HttpAgentPool, ReusesItsConnectionForCallsInTurn) {
  DxTradeServer server;
  server.route("GET", "/api/a", HttpAnswer::text("a"));
  HttpAgent agent;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agent.send(get(server.base_url() + "/api/a")));
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpAgentPool, ServesCallsFromSeveralThreadsAtOnce) {
  DxTradeServer server;
  server.route("GET", "/api/echo", [](const fakes::RecordedRequest& request) {
    return HttpAnswer::text(request.query()).delayed(2ms);
  });
  HttpAgent agent;
  constexpr int kThreads = 8, kCalls = 10;
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string query = "t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto answer = agent.send(get(server.base_url() + "/api/echo?" + query));
        if (!answer) {
          wrong[t] = answer.error().text;
        } else if (answer->body != query) {
          wrong[t] = "answer " + answer->body + " to " + query;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
  EXPECT_EQ(server.requests().size(), std::size_t{kThreads * kCalls});
}

// ---- Redirects --------------------------------------------------------------------------------

const HeaderList kSessionHeaders = {
    {"X-Requested-With", "XMLHttpRequest"},
    {"X-CSRF-Token", "csrf-7f3a"},
    {"Cookie", "JSESSIONID=node01abc"},
};

TEST(HttpAgentRedirects, FollowsWithinTheOriginCarryingTheSession) {
  struct Case {
    unsigned status;
    std::string method;
    std::string final_method;
    bool body_kept;
  };
  const Case cases[] = {
      {301, "GET", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false}, {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
      {301, "PUT", "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + c.method);
    DxTradeServer server;
    server.route(c.method, "/api/old", HttpAnswer::redirect(c.status, "/api/new"));
    server.route(c.final_method, "/api/new", HttpAnswer::text("moved here"));
    HttpAgent agent;
    std::optional<std::string> body;
    if (c.method != "GET") body = R"({"password":"hunter2","username":"trader"})";
    HeaderList headers = kSessionHeaders;
    headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
    auto answer =
        agent.send({c.method, server.base_url() + "/api/old", headers, body, Repeat::Safe});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "moved here");
    EXPECT_EQ(answer->url, server.base_url() + "/api/new");
    EXPECT_EQ(answer->redirected_from, server.base_url() + "/api/old");

    auto arrived = server.requests_to("/api/new");
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].method, c.final_method);
    EXPECT_EQ(arrived[0].header("Cookie"), "JSESSIONID=node01abc");
    EXPECT_EQ(arrived[0].header("X-CSRF-Token"), "csrf-7f3a");
    EXPECT_EQ(arrived[0].body, c.body_kept ? *body : "");
    // A request turned into a GET loses its body headers with its body.
    EXPECT_EQ(arrived[0].header("Content-Type").has_value(), c.method == c.final_method);
  }
}

TEST(HttpAgentRedirects, LeavingTheOriginDropsCredentialsAndNeverResendsABody) {
  struct Case {
    unsigned status;
    std::string method;
    bool followed;
  };
  const Case cases[] = {
      {302, "GET", true},  {302, "POST", true},   // becomes a GET without the body
      {303, "POST", true}, {307, "POST", false},  // would resend the password body elsewhere
      {308, "PUT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + c.method);
    DxTradeServer home;
    DxTradeServer elsewhere;  // another port is another origin
    home.route(c.method, "/api/auth/login",
               HttpAnswer::redirect(c.status, elsewhere.base_url() + "/landing"));
    elsewhere.route("GET", "/landing", HttpAnswer::text("landed"));
    elsewhere.route(c.method, "/landing", HttpAnswer::text("landed"));
    HttpAgent agent;
    std::optional<std::string> body;
    if (c.method != "GET") body = R"({"password":"hunter2","username":"trader"})";
    auto answer = agent.send(
        {c.method, home.base_url() + "/api/auth/login", kSessionHeaders, body, Repeat::Safe});
    if (!c.followed) {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().text.find("refused"), std::string::npos) << answer.error().text;
      EXPECT_TRUE(elsewhere.requests().empty());
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "landed");
    auto arrived = elsewhere.requests();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].method, "GET");
    EXPECT_EQ(arrived[0].body, "");
    EXPECT_FALSE(arrived[0].header("Cookie"));
    EXPECT_FALSE(arrived[0].header("X-CSRF-Token"));
    EXPECT_EQ(arrived[0].header("X-Requested-With"), "XMLHttpRequest");
  }
}

TEST(HttpAgentRedirects, CredentialsStayDroppedWhenTheChainComesBack) {
  DxTradeServer home;
  DxTradeServer elsewhere;
  home.route("GET", "/api/start", HttpAnswer::redirect(302, elsewhere.base_url() + "/bounce"));
  elsewhere.route("GET", "/bounce", HttpAnswer::redirect(302, home.base_url() + "/api/end"));
  home.route("GET", "/api/end", HttpAnswer::text("back"));
  HttpAgent agent;
  auto answer = agent.send(get(home.base_url() + "/api/start", kSessionHeaders));
  ASSERT_TRUE(answer) << answer.error().text;
  auto arrived = home.requests_to("/api/end");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_FALSE(arrived[0].header("Cookie"));
  EXPECT_FALSE(arrived[0].header("X-CSRF-Token"));
}

TEST(HttpAgentRedirects, RefusesADowngradeFromHttpsToHttp) {
  DxTradeServer secure(tls_options());
  DxTradeServer plain;
  secure.route("GET", "/", HttpAnswer::redirect(302, plain.base_url() + "/"));
  plain.route("GET", "/", HttpAnswer::text("insecure"));
  HttpAgent agent(agent_settings_for(secure));
  auto answer = agent.send(get(secure.base_url() + "/", kSessionHeaders));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("from https to http"), std::string::npos)
      << answer.error().text;
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpAgentRedirects, FollowsAtMostFiveRedirects) {
  for (int hops : {5, 6}) {
    SCOPED_TRACE(std::to_string(hops) + " redirects");
    DxTradeServer server;
    for (int i = 0; i < hops; ++i) {
      server.route("GET", "/hop/" + std::to_string(i),
                   HttpAnswer::redirect(302, "/hop/" + std::to_string(i + 1)));
    }
    server.route("GET", "/hop/" + std::to_string(hops), HttpAnswer::text("arrived"));
    HttpAgent agent;
    auto answer = agent.send(get(server.base_url() + "/hop/0"));
    if (hops == 5) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->body, "arrived");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().text.find("more than 5 redirects"), std::string::npos)
          << answer.error().text;
      EXPECT_EQ(server.requests().size(), 6u);
    }
  }
}

TEST(HttpAgentRedirects, ARedirectWithoutLocationIsTheAnswer) {
  DxTradeServer server;
  HttpAnswer answer;
  answer.status = 302;
  answer.body = "nowhere to go";
  server.route("GET", "/api/x", answer);
  HttpAgent agent;
  auto result = agent.send(get(server.base_url() + "/api/x"));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->status, 302);
  EXPECT_FALSE(result->redirected_from);
}

// ---- Calls that must not repeat ----------------------------------------------------------------

HttpRequest change(std::string url, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return {.method = "POST",
          .url = std::move(url),
          .headers = {},
          .body = R"({"requestId":"gwt-uid-1"})",
          .repeat = Repeat::Never,
          .time_limit = limit};
}

TEST(HttpAgentOnce, AConnectionLostBeforeTheAnswerNeverSendsTheCallAgain) {
  struct Case {
    const char* name;
    Repeat repeat;
    HttpAnswer loss;
    std::size_t arrived;  // at the server
  };
  const Case cases[] = {
      // libcurl's own re-send on a reused connection, which the look-ups may have.
      {"look-up, closed", Repeat::Safe, HttpAnswer::closed(), 2},
      {"look-up, reset", Repeat::Safe, HttpAnswer::reset(), 2},
      {"change, closed", Repeat::Never, HttpAnswer::closed(), 1},
      {"change, reset", Repeat::Never, HttpAnswer::reset(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    server.route("GET", "/api/a", HttpAnswer::text("a"));
    server.route_sequence("POST", "/api/orders/single",
                          {c.loss, HttpAnswer::json(R"({"orderId":"1"})")});
    HttpAgent agent;
    // The first call leaves its connection idle in the pool for the next one.
    ASSERT_TRUE(agent.send(get(server.base_url() + "/api/a")));
    HttpRequest request = change(server.base_url() + "/api/orders/single");
    request.repeat = c.repeat;
    auto answer = agent.send(request);
    EXPECT_EQ(server.requests_to("/api/orders/single").size(), c.arrived);
    if (c.repeat == Repeat::Never) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().request_sent) << answer.error().text;
      EXPECT_FALSE(answer.error().timed_out) << answer.error().text;
    }
  }
}

TEST(HttpAgentOnce, AFailureSaysWhetherTheRequestCanHaveReachedTheServer) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<HttpAnswer()> server_does;  // none: nobody answers the connect
    bool silent_listener;
    bool request_sent;
    bool timed_out;
  };
  const Case cases[] = {
      {"nobody listens", nullptr, false, false, false},
      {"the connect never completes", nullptr, true, false, true},
      {"held", [] { return HttpAnswer::held(); }, false, true, true},
      {"closed", [] { return HttpAnswer::closed(); }, false, true, false},
      {"reset", [] { return HttpAnswer::reset(); }, false, true, false},
      // Answered, so taken or not by the server, though the agent refuses where it points.
      {"redirected where it will not go",
       [] { return HttpAnswer::redirect(303, "ftp://elsewhere/orders"); }, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DxTradeServer> server;
    std::optional<fakes::SilentListener> silent;
    std::string base = "http://127.0.0.1:1";
    if (c.server_does) {
      server.emplace();
      server->route("POST", "/api/orders/single", c.server_does());
      base = server->base_url();
    } else if (c.silent_listener) {
      silent.emplace();
      base = silent->base_url();
    }
    HttpAgent agent;  // a connect time-out of 30 s, cut short by the call's own limit
    auto answer = agent.send(change(base + "/api/orders/single", 500ms));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().request_sent, c.request_sent) << answer.error().text;
    EXPECT_EQ(answer.error().timed_out, c.timed_out) << answer.error().text;
    if (server) {
      EXPECT_EQ(server->requests().size(), 1u);
    }
  }
}

TEST(HttpAgentOnce, AFailedTlsHandshakeSendsNothing) {
  DxTradeServer server(tls_options());
  server.route("POST", "/api/orders/single", HttpAnswer::json("{}"));
  HttpAgent agent;  // the system's roots do not know the test CA
  auto answer = agent.send(change(server.base_url() + "/api/orders/single"));
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().request_sent) << answer.error().text;
  EXPECT_TRUE(server.requests().empty());
}

// A server may answer before it has read a body and stop reading it: the rest of the body then
// meets a connection the server closed and reset. That is the call's failure (or its early
// answer), never a signal that ends the program.
TEST(HttpAgentOnce, AServerThatAnswersEarlyAndResetsEndsOnlyTheCall) {
  const std::string body(32 * 1024 * 1024, 'x');
  for (auto transport : {testing_support::Transport::Plain, testing_support::Transport::Tls}) {
    DxTradeServer server(testing_support::options_for(transport));
    server.route_before_body("POST", "/api/orders/single",
                             HttpAnswer::text("too large", 413).header("Connection", "close"));
    HttpAgent agent(agent_settings_for(server));
    for (Repeat repeat : kBothReaders) {
      SCOPED_TRACE(reader_name(repeat) + " over " + server.base_url());
      const std::size_t before = server.requests().size();
      HttpRequest request = change(server.base_url() + "/api/orders/single", 20s);
      request.body = body;
      request.repeat = repeat;
      auto answer = agent.send(request);
      if (answer) {
        EXPECT_EQ(answer->status, 413);
      } else {
        EXPECT_TRUE(answer.error().request_sent) << answer.error().text;
      }
      EXPECT_EQ(server.requests().size(), before + 1);
    }
  }
}

// "101 Switching Protocols" to a request that asked for no upgrade is no answer to it: what
// became of the order is not known, whichever reader met it.
TEST(HttpAgentOnce, SwitchingProtocolsIsNoAnswer) {
  DxTradeServer server;
  server.route("POST", "/api/orders/single", HttpAnswer::text("", 101));
  HttpAgent agent;
  for (Repeat repeat : kBothReaders) {
    SCOPED_TRACE(reader_name(repeat));
    HttpRequest request = change(server.base_url() + "/api/orders/single", 1s);
    request.repeat = repeat;
    auto answer = agent.send(request);
    ASSERT_FALSE(answer) << "status " << answer->status << ", body " << answer->body;
    EXPECT_TRUE(answer.error().request_sent) << answer.error().text;
    EXPECT_TRUE(unanswered_change_error(BrokerChange::Order, answer.error())
                    .text()
                    .starts_with("No answer from the server: the order may have been placed"))
        << answer.error().text;
  }
}

// A server that speaks HTTP/2 may refuse a stream; libcurl then sends the request again on a
// fresh connection by itself, up to five times. A look-up may go that way; a change may not.
TEST(HttpAgentOnce, AStreamRefusedOverHttp2NeverSendsAChangeAgain) {
  struct Case {
    const char* name;
    HttpRequest request;
    bool sent_again;
  };
  fakes::RefusingH2Server server;
  const std::string url = server.base_url() + "/api/orders/single";
  HttpAgentSettings settings;
  settings.trusted_ca_pem = server.tls().ca_pem;
  HttpAgent agent(settings);
  const Case cases[] = {
      {"look-up", get(url), true},
      {"change", change(url), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.h2_streams() + server.http1_requests();
    auto answer = agent.send(c.request);
    const std::size_t arrived = server.h2_streams() + server.http1_requests() - before;
    if (c.sent_again) {
      // The fake does refuse, and libcurl does send again: what the change must be kept from.
      EXPECT_GT(arrived, 1u);
      continue;
    }
    EXPECT_EQ(arrived, 1u);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
  }
}

TEST(HttpAgentOnce, FollowsOnlyRedirectsThatContinueAsAGet) {
  struct Case {
    unsigned status;
    std::string method;
    bool followed;
  };
  const Case cases[] = {
      {307, "POST", false}, {308, "POST", false}, {307, "DELETE", false}, {301, "DELETE", false},
      {302, "PUT", false},  {303, "POST", true},  {302, "POST", true},    {303, "DELETE", true},
      {302, "GET", true},   {307, "GET", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + c.method);
    DxTradeServer server;
    server.route(c.method, "/api/orders/single",
                 HttpAnswer::redirect(c.status, "/api/orders/again"));
    server.route(c.method, "/api/orders/again", HttpAnswer::json(R"({"orderId":"twice"})"));
    server.route("GET", "/api/orders/again", HttpAnswer::json(R"({"seen":true})"));
    HttpAgent agent;
    HttpRequest request = change(server.base_url() + "/api/orders/single");
    request.method = c.method;
    auto answer = agent.send(request);
    ASSERT_TRUE(answer) << answer.error().text;
    if (c.followed) {
      EXPECT_FALSE(answer->redirect_not_followed);
      EXPECT_EQ(answer->body, R"({"seen":true})");
      EXPECT_EQ(server.requests_to("/api/orders/again").at(0).method, "GET");
    } else {
      EXPECT_TRUE(answer->redirect_not_followed);
      EXPECT_EQ(answer->status, long{c.status});
      EXPECT_EQ(answer->url, server.base_url() + "/api/orders/single");
      EXPECT_TRUE(server.requests_to("/api/orders/again").empty());
    }
    EXPECT_EQ(server.requests_to("/api/orders/single").size(), 1u);
  }
}

TEST(HttpAgentOnce, AChangeNeverSharesAConnectionWithAnotherCall) {
  DxTradeServer server;
  server.route("GET", "/api/a", HttpAnswer::text("a"));
  server.route("POST", "/api/orders/single", HttpAnswer::json("{}"));
  HttpAgent agent;
  const Repeat calls[] = {Repeat::Safe,  Repeat::Never, Repeat::Safe,
                          Repeat::Never, Repeat::Never, Repeat::Safe};
  for (Repeat repeat : calls) {
    auto answer = repeat == Repeat::Safe
                      ? agent.send(get(server.base_url() + "/api/a"))
                      : agent.send(change(server.base_url() + "/api/orders/single"));
    ASSERT_TRUE(answer) << answer.error().text;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(calls));
  std::map<std::size_t, int> uses;
  for (const auto& request : requests) ++uses[request.connection];
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method + " on connection " + std::to_string(request.connection));
    if (request.method == "POST") {
      EXPECT_EQ(uses[request.connection], 1);
    }
  }
  // The look-ups keep reusing theirs.
  EXPECT_EQ(requests[0].connection, requests[5].connection);
}

TEST(HttpAgentOnce, TheLimitCoversTheWholeRequestRedirectsIncluded) {
  using namespace std::chrono_literals;
  DxTradeServer server;
  for (int i = 0; i < 5; ++i) {
    server.route("GET", "/hop/" + std::to_string(i),
                 HttpAnswer::redirect(302, "/hop/" + std::to_string(i + 1)).delayed(200ms));
  }
  server.route("GET", "/hop/5", HttpAnswer::text("arrived"));
  HttpAgent agent;
  HttpRequest request = get(server.base_url() + "/hop/0");
  request.time_limit = 500ms;  // each hop alone fits in it; the five do not
  auto answer = agent.send(request);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().timed_out) << answer.error().text;
  EXPECT_TRUE(answer.error().request_sent) << answer.error().text;
  EXPECT_TRUE(server.requests_to("/hop/5").empty());
}

// A time-out's text says how long the call waited in all, not how long its last step did.
TEST(HttpAgentOnce, ATimeOutNamesTheWholeWait) {
  struct Case {
    const char* name;
    std::chrono::milliseconds time_limit;
    std::optional<std::chrono::milliseconds> connect_limit;
    bool silent;  // nobody accepts the connect
  };
  const Case cases[] = {
      // The order's answer is a redirect after a while; the page it leads to never comes.
      {"held after a redirect", 1000ms, std::nullopt, false},
      {"the connect never completes", 10s, 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    server.route("POST", "/api/orders/single",
                 HttpAnswer::redirect(303, "/api/orders/result").delayed(400ms));
    server.route("GET", "/api/orders/result", HttpAnswer::held());
    fakes::SilentListener silent;
    HttpRequest request = change(
        (c.silent ? silent.base_url() : server.base_url()) + "/api/orders/single", c.time_limit);
    request.connect_limit = c.connect_limit;
    HttpAgent agent;
    auto answer = agent.send(request);
    ASSERT_FALSE(answer);
    ASSERT_TRUE(answer.error().timed_out) << answer.error().text;
    const std::string& text = answer.error().text;
    const auto within = text.rfind("within ");
    ASSERT_NE(within, std::string::npos) << text;
    const long waited = std::stol(text.substr(within + 7));
    EXPECT_GE(waited, c.connect_limit.value_or(c.time_limit).count()) << text;
  }
}

// Calls that change something, mixed with look-ups, against a server that answers, holds,
// closes or resets at random: no change ever reaches the server twice, each failure says
// rightly whether it went out, and no change shares a connection.
TEST(HttpAgentOnce, RandomCallsAgainstAFlakyServer) {
  using namespace std::chrono_literals;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  DxTradeServer server;
  auto by_mode = [](const fakes::RecordedRequest& request) {
    std::string mode = request.query().substr(0, request.query().find('&'));
    if (mode == "mode=hold") return HttpAnswer::held();
    if (mode == "mode=close") return HttpAnswer::closed();
    if (mode == "mode=reset") return HttpAnswer::reset();
    return HttpAnswer::json("{}");
  };
  server.route("POST", "/api/change", by_mode);
  server.route("GET", "/api/look", by_mode);
  HttpAgent agent;
  const char* modes[] = {"answer", "answer", "answer", "hold", "close", "reset"};
  struct Sent {
    std::string target;
    bool answered;
    bool request_sent;
  };
  std::vector<Sent> changes;
  auto arrivals = [&](const std::string& target) {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.target == target;
    return count;
  };
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::string mode = modes[random() % std::size(modes)];
    std::string query = "?mode=" + mode + "&n=" + std::to_string(step);
    // Held calls end by their limit; the rest have room for a loaded machine.
    auto limit = mode == "hold" ? 150ms : 10'000ms;
    if (random() % 2 == 0) {
      HttpRequest look = get(server.base_url() + "/api/look" + query);
      look.time_limit = limit;
      (void)agent.send(look);
      continue;
    }
    std::string target = "/api/change" + query;
    auto answer = agent.send(change(server.base_url() + target, limit));
    changes.push_back({target, answer.has_value(), answer ? true : answer.error().request_sent});
    for (const auto& sent : changes) {
      SCOPED_TRACE(sent.target);
      ASSERT_LE(arrivals(sent.target), 1u);
      if (sent.answered) {
        ASSERT_EQ(arrivals(sent.target), 1u);
      }
    }
    if (mode == "answer") {
      EXPECT_TRUE(answer) << answer.error().text;
    }
  }
  for (const auto& sent : changes) {
    SCOPED_TRACE(sent.target);
    if (!sent.request_sent) {
      EXPECT_EQ(arrivals(sent.target), 0u);
    }
  }
  std::map<std::size_t, int> uses;
  for (const auto& request : server.requests()) ++uses[request.connection];
  for (const auto& request : server.requests()) {
    if (request.method == "POST") {
      EXPECT_EQ(uses[request.connection], 1) << request.target;
    }
  }
}

// ---- A connection made ready for the calls that must not repeat ---------------------------------

// Ample for a loaded machine to connect on loopback; the cases never wait that long. The agent
// holds its ready connection once its connect is done, which on plain TCP can be before the
// server has accepted it, so the cases wait for the server's count too.
constexpr auto kReadyWithin = 20s;

class HttpAgentReady : public ::testing::TestWithParam<testing_support::Transport> {};

// The order of a key goes out on the connection opened before it, which carried nothing, and
// never shares it with a look-up; the next change finds one ready again.
TEST_P(HttpAgentReady, AChangeGoesOutOnAConnectionOpenedAheadThatCarriedNothing) {
  DxTradeServer server(testing_support::options_for(GetParam()));
  server.route("GET", "/api/a", HttpAnswer::text("a"));
  server.route("POST", "/api/orders/single", HttpAnswer::json(R"({"orderId":"1"})"));
  HttpAgent agent(agent_settings_for(server));
  agent.keep_ready_connection(server.base_url());
  ASSERT_TRUE(agent.wait_for_ready_connection(kReadyWithin));
  ASSERT_TRUE(server.wait_for_connections(1, kReadyWithin));
  // A look-up on a connection of its own, accepted after the ready one.
  ASSERT_TRUE(agent.send(get(server.base_url() + "/api/a")));
  for (std::size_t order = 0; order < 2; ++order) {
    SCOPED_TRACE("order " + std::to_string(order));
    ASSERT_TRUE(agent.wait_for_ready_connection(kReadyWithin));
    ASSERT_TRUE(server.wait_for_connections(2 + order, kReadyWithin));
    const std::size_t opened_before = server.connections();
    auto answer = agent.send(change(server.base_url() + "/api/orders/single"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, R"({"orderId":"1"})");
    // Sent on a connection accepted before the call began, which carried nothing else.
    auto orders = server.requests_to("/api/orders/single");
    ASSERT_EQ(orders.size(), order + 1);
    EXPECT_LT(orders.back().connection, opened_before);
    std::size_t on_its_connection = 0;
    for (const auto& request : server.requests())
      on_its_connection += request.connection == orders.back().connection;
    EXPECT_EQ(on_its_connection, 1u);
  }
  EXPECT_EQ(server.requests_to("/api/a").at(0).connection, 1u);
}

// The server closed the ready connection meanwhile, as at its idle limit: the change does not
// go out on it (it would be lost, its fate unknown), but once on a connection opened for it.
TEST_P(HttpAgentReady, AConnectionTheServerClosedMeanwhileIsDroppedUnused) {
  DxTradeServer server(testing_support::options_for(GetParam()));
  server.route("POST", "/api/orders/single", HttpAnswer::json(R"({"orderId":"1"})"));
  HttpAgent agent(agent_settings_for(server));
  agent.keep_ready_connection(server.base_url());
  ASSERT_TRUE(agent.wait_for_ready_connection(kReadyWithin));
  ASSERT_TRUE(server.wait_for_connections(1, kReadyWithin));
  // Counted before the close: the agent opens the next ready connection as soon as it sees the
  // close, which may be before a count taken after it.
  const std::size_t closed = server.connections();
  server.close_unused_connections();
  auto answer = agent.send(change(server.base_url() + "/api/orders/single"));
  ASSERT_TRUE(answer) << answer.error().text;
  auto orders = server.requests_to("/api/orders/single");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_GE(orders[0].connection, closed);
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpAgentReady,
                         ::testing::Values(testing_support::Transport::Plain,
                                           testing_support::Transport::Tls),
                         testing_support::transport_name);

// A server that closes an idle connection that has carried nothing (haproxy's
// "timeout http-request", nginx's client_header_timeout set low): the agent opens the next one
// then, not at its own lifetime, so the order still finds one ready.
TEST_P(HttpAgentReady, AConnectionTheServerClosesIsReplacedAtOnce) {
  DxTradeServer server(testing_support::options_for(GetParam()));
  server.route("POST", "/api/orders/single", HttpAnswer::json(R"({"orderId":"1"})"));
  HttpAgentSettings settings = agent_settings_for(server);
  settings.ready_connection_lifetime = std::chrono::hours(1);  // only the close can explain it
  HttpAgent agent(settings);
  agent.keep_ready_connection(server.base_url());
  ASSERT_TRUE(agent.wait_for_ready_connection(kReadyWithin));
  ASSERT_TRUE(server.wait_for_connections(1, kReadyWithin));
  constexpr std::size_t kCloses = 3;
  for (std::size_t close = 1; close <= kCloses; ++close) {
    SCOPED_TRACE("close " + std::to_string(close));
    server.close_unused_connections();
    ASSERT_TRUE(server.wait_for_connections(1 + close, kReadyWithin));
  }
  // The newest one, accepted after the last close, is the one the order goes out on.
  ASSERT_TRUE(agent.wait_for_ready_connection(kReadyWithin));
  auto answer = agent.send(change(server.base_url() + "/api/orders/single"));
  ASSERT_TRUE(answer) << answer.error().text;
  auto orders = server.requests_to("/api/orders/single");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].connection, kCloses);
}

// With no ready connection to take, the change's own connect is bounded by its connect limit,
// however long its whole limit: past it the change was not sent, and says so.
TEST(HttpAgentOnce, AConnectPastItsLimitLeavesTheChangeNotSent) {
  fakes::SilentListener silent;
  HttpAgent agent;
  HttpRequest request = change(silent.base_url() + "/api/orders/single", 600s);
  request.connect_limit = 300ms;
  auto answer = agent.send(request);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().request_sent) << answer.error().text;
  EXPECT_TRUE(answer.error().timed_out) << answer.error().text;
  EXPECT_TRUE(unanswered_change_error(BrokerChange::Order, answer.error())
                  .text()
                  .starts_with("No connection to the server: the order was not sent"))
      << answer.error().text;
}

// ---- A host with several addresses ----------------------------------------------------------

// A host whose first address does not answer (a broken IPv6 route is the common case) and
// whose second serves: the order reaches the server through the second, on the ready
// connection and on one of its own, well inside a connect limit that the dead address alone
// would use up.
TEST(HttpAgentAddresses, ADeadFirstAddressCostsADelayNotTheCall) {
  using Clock = std::chrono::steady_clock;
  DxTradeServer server(
      {.tls = fakes::make_test_tls({.dns = {"trade.example"}, .ips = {}}), .address = "127.0.0.3"});
  std::mutex mutex;
  std::optional<Clock::time_point> arrived;
  server.route("POST", "/api/orders/single", [&](const fakes::RecordedRequest&) {
    std::lock_guard lock(mutex);
    arrived = Clock::now();
    return HttpAnswer::json(R"({"orderId":"1"})");
  });
  fakes::SilentListener dead("127.0.0.2", server.port());
  HttpAgentSettings settings = agent_settings_for(server);
  settings.host_addresses = {{"trade.example", {"127.0.0.2", "127.0.0.3"}}};
  const std::string base = fmt::format("https://trade.example:{}", server.port());
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "on the ready connection" : "on a connection of its own");
    HttpAgent agent(settings);  // a connect time-out of 30 s
    if (ready) {
      agent.keep_ready_connection(base);
      ASSERT_TRUE(agent.wait_for_ready_connection(kReadyWithin));
    }
    HttpRequest request = change(base + "/api/orders/single", 60s);
    const auto sent = Clock::now();
    auto answer = agent.send(request);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, R"({"orderId":"1"})");
    std::lock_guard lock(mutex);
    ASSERT_TRUE(arrived);
    const double seconds = std::chrono::duration<double>(*arrived - sent).count();
    std::printf("[dead-address] order call to the order at the server, %s: %.3f s\n",
                ready ? "ready connection" : "own connection", seconds);
    RecordProperty(ready ? "seconds_to_order_ready" : "seconds_to_order_own",
                   std::to_string(seconds));
  }
}

// A name whose lookup the system's resolver never answers: a change to it fails as not sent
// within its limit, by a time-out of the lookup, not when the resolver gives up. The resolver
// is pointed at a DNS server that never answers, in a mount and network namespace of a thread
// of the test's own (root only; skipped without).
TEST(HttpAgentAddresses, TheNameLookupEndsWithinTheCallsLimit) {
  std::string skipped;
  std::optional<HttpResult> answer;
  const auto scratch =
      std::filesystem::temp_directory_path() / ("orvantix-resolv-" + std::to_string(::getpid()));
  {
    std::ofstream conf(scratch);
    conf << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  }
  std::thread inside([&] {
    // Own mount and network namespaces for this thread and the threads it starts.
    if (::unshare(CLONE_FS | CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(scratch.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      skipped = std::string("cannot make namespaces, which needs root: ") + std::strerror(errno);
      return;
    }
    int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::snprintf(loopback.ifr_name, IFNAMSIZ, "lo");
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = control >= 0 && ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
    if (control >= 0) ::close(control);
    // The DNS server that takes every query and answers none.
    int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!up || dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      skipped = std::string("cannot serve DNS on loopback: ") + std::strerror(errno);
      if (dns >= 0) ::close(dns);
      return;
    }
    HttpAgent agent;
    answer = agent.send(change("https://trade.example/api/orders/single", 1s));
    ::close(dns);
  });
  inside.join();
  std::filesystem::remove(scratch);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  const TransportFailure& failure = answer->error();
  EXPECT_TRUE(failure.timed_out) << failure.text;
  EXPECT_FALSE(failure.request_sent) << failure.text;
  EXPECT_NE(failure.text.find("name lookup"), std::string::npos) << failure.text;
}

// ---- The agent's end ----------------------------------------------------------------------------

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A listener on 127.0.0.1 that never accepts: the kernel completes the TCP handshake of a
// connect, and the client's TLS handshake then waits for a server that never speaks.
struct MuteListener {
  MuteListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    port = ntohs(address.sin_port);
  }
  ~MuteListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// The agent ends while its keeper is in the middle of opening the ready connection, in its
// TCP connect or in its TLS handshake: the keeper's thread ends with it, and the connection
// it was opening is closed (under LeakSanitizer, nothing of it is left either).
TEST(HttpAgentEnd, EndingTheAgentWhileItsKeeperConnectsLeavesNothing) {
  for (bool handshake : {false, true}) {
    SCOPED_TRACE(handshake ? "in the TLS handshake" : "in the TCP connect");
    fakes::SilentListener silent;
    MuteListener mute;
    const std::size_t threads_before = threads_of_this_process();
    {
      HttpAgent agent;
      agent.keep_ready_connection(handshake ? fmt::format("https://127.0.0.1:{}", mute.port)
                                            : "https://127.0.0.1:" + std::to_string(silent.port()));
      if (handshake) {
        // The connection is queued at the listener: the keeper has sent its ClientHello or is
        // about to, and waits for an answer that never comes.
        pollfd queued{mute.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&queued, 1, 20'000), 1);
      }
      // A connect to the silent address cannot be seen from outside: the agent ends whenever.
    }
    EXPECT_EQ(threads_of_this_process(), threads_before);
    if (handshake) {
      // What the keeper was opening is closed: its end reaches the listener.
      int accepted = ::accept4(mute.fd, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(accepted, 0) << std::strerror(errno);
      char bytes[4096];
      ssize_t got = 0;
      for (pollfd readable{accepted, POLLIN, 0}; ::poll(&readable, 1, 20'000) == 1;) {
        got = ::read(accepted, bytes, sizeof bytes);
        if (got <= 0) break;
      }
      EXPECT_LE(got, 0) << "the connection is still open";
      ::close(accepted);
    }
  }
}

// ---- Keepalive ---------------------------------------------------------------------------------

// The kernel's timer on the client's connection to `server_port`, as /proc/net/tcp shows it:
// its kind (2 is the keepalive timer of an established connection) and clock ticks to go.
struct SocketTimer {
  int kind = 0;
  long ticks = 0;
};

std::optional<SocketTimer> timer_of_connection_to(std::uint16_t server_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  const std::string port = fmt::format(":{:04X}", server_port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (!remote.ends_with(port) || state != "01") continue;
    auto colon = timer.find(':');
    return SocketTimer{std::stoi(timer.substr(0, colon), nullptr, 16),
                       std::stol(timer.substr(colon + 1), nullptr, 16)};
  }
  return std::nullopt;
}

TEST(HttpAgentKeepalive, AnIdleConnectionInThePoolIsProbed) {
  using namespace std::chrono_literals;
  DxTradeServer server;
  server.route("GET", "/api/a", HttpAnswer::text("a"));
  HttpAgentSettings settings;
  settings.keepalive.idle = 7s;
  HttpAgent agent(settings);
  ASSERT_TRUE(agent.send(get(server.base_url() + "/api/a")));
  auto timer = timer_of_connection_to(server.port());
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->kind, 2);
  EXPECT_GT(timer->ticks, 0);
  EXPECT_LE(timer->ticks, 7 * ::sysconf(_SC_CLK_TCK));
}

TEST(TcpKeepalive, SetsEveryOptionInItsUnit) {
  using namespace std::chrono_literals;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(apply_tcp_keepalive(
      fd, {.idle = 11s, .interval = 4s, .probes = 6, .user_timeout = 23'500ms}));
  auto option = [&](int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 11);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 4);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 23'500);
  ::close(fd);
  EXPECT_FALSE(apply_tcp_keepalive(-1, {}));
}

// ---- Text helpers -----------------------------------------------------------------------------

TEST(QueryEncode, KeepsUsualValuesAndEscapesEverythingElse) {
  struct Case {
    const char* value;
    const char* encoded;
  };
  const Case cases[] = {
      {"AAPL", "AAPL"},
      {"BRK.B", "BRK.B"},
      {"-300", "-300"},
      {"ACC_1~x", "ACC_1~x"},
      {"a&b=c#d", "a%26b%3Dc%23d"},
      {"two words", "two%20words"},
      {"+1", "%2B1"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(query_encode(c.value), c.encoded);
  }
}

TEST(PlainHttpBeyondLoopback, OnlyThisMachineMayBeReachedInTheClear) {
  struct Case {
    const char* url;
    bool beyond;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", false},
      {"http://127.10.0.3/dx", false},
      {"http://localhost:9000", false},
      {"HTTP://LocalHost", false},
      {"http://[::1]:8080/x", false},
      {"https://demo.dx.trade", false},
      {"https://10.0.0.5", false},
      {"http://demo.dx.trade", true},
      {"http://10.0.0.5:8080", true},
      {"http://128.0.0.1", true},
      {"http://localhost.evil.example", true},
      {"http://[::2]", true},
      {"http://user@example.com", true},
      {"Http://example.com", true},
      {"http:// bad host", true},
      {"ftp://example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(plain_http_beyond_loopback(c.url), c.beyond);
  }
}

TEST(HeaderSafe, AcceptsPrintableAsciiOnly) {
  EXPECT_TRUE(is_header_safe("node01abc ~!=;"));
  EXPECT_TRUE(is_header_safe(""));
  const std::string bad_texts[] = {"a\rb", "a\nb", "a\tb", "caf\xC3\xA9", std::string("a\0b", 3),
                                   "\x7F"};
  for (const std::string& bad : bad_texts) {
    EXPECT_FALSE(is_header_safe(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
