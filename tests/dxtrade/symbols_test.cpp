// Symbol search, instrument information and quote subscription against the fake server.
#include "dxtrade/symbols.hpp"

#include <gtest/gtest.h>

#include "tests/dxtrade/debug_lines.hpp"
#include "tests/dxtrade/fake_session.hpp"

namespace orvantix::dxtrade {
namespace {

// The subscription lines are debug lines: this file runs in the debug program
// (debug_lines_on.cpp), with them on.

using core::DxTradeSuggest;
using fakes::DxTradeServer;
using fakes::HttpAnswer;
using testing_support::broker_on;
using testing_support::debug_lines_of;
using testing_support::Transport;

// Ids of any JSON kind come back as text: 12345 gives "12345", true gives "true", and an object is
// written out again with its keys sorted, b then a becoming a then b. A missing "suggests" reads
// like an empty list, and nulls read like absent fields, giving one default suggestion.
TEST(SuggestResponse, ReadsSuggestionsInReplyOrder) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<DxTradeSuggest> suggests;
  };
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"empty list", R"({"suggests":[]})", {}},
      {"fields and order",
       R"({"suggests":[{"id":"AAPL.US","name":"AAPL","description":"Apple Inc.","type":"STOCK"},{"name":"AAP"}]})",
       {{.id = "AAPL.US", .name = "AAPL", .description = "Apple Inc.", .suggestion_type = "STOCK"},
        {.name = "AAP"}}},
      {"numeric id", R"({"suggests":[{"id":12345}]})", {{.id = "12345"}}},
      {"id true", R"({"suggests":[{"id":true}]})", {{.id = "true"}}},
      {"id object", R"({"suggests":[{"id":{"b":1,"a":[2]}}]})", {{.id = R"({"a":[2],"b":1})"}}},
      {"nulls give none",
       R"({"suggests":[{"id":null,"name":null,"description":null,"type":null}]})",
       {{}}},
      {"extra keys skipped, even repeated",
       R"({"total":1,"total":2,"suggests":[{"name":"X","score":1,"score":2,"meta":{"name":1,"name":2}}]})",
       {{.name = "X"}}},
  };
  // Each case runs on its own, and SCOPED_TRACE names it in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_suggest_response(c.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.suggests);
  }
}

TEST(SuggestResponse, UnreadableReplies) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"suggests":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"suggests":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
      {R"({"suggests":[{"name":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"suggests":[null]})",
       "invalid type: null, expected struct DxTradeSuggest at line 1 column 18"},
      {R"({"suggests":[],"suggests":[]})", "duplicate field `suggests` at line 1 column 25"},
      {R"({"suggests":[{"name":"a","name":"b"}]})", "duplicate field `name` at line 1 column 31"},
      {"{\"suggests\":[{\"name\":\"a\"},\n {\"type\":\"S\",\"type\":\"S\"}]}",
       "duplicate field `type` at line 2 column 19"},
  };
  // Repeated keys the reader knows fail, while the repeated unknown keys of the previous test are
  // skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_suggest_response(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // Syntax faults carry the reader's own words, and the place.
  for (const char* text : {"", "nope", R"({"suggests":[]} x)"}) {
    // Empty text, a bare word and junk after a complete object all fail; only the place suffix is
    // checked, leaving the wording to the parser.
    auto read = read_suggest_response(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
  }
}

// Symbols keep the caller's order, not a sorted one; an empty list gives empty arrays; a quote
// inside a symbol is backslash-escaped; symbolsToRemove is always empty.
TEST(SubscriptionBodies, SymbolsInTheOrderGiven) {
  EXPECT_EQ(instrument_subscription_body({"TSLA", "AAPL"}), R"({"instruments":["TSLA","AAPL"]})");
  EXPECT_EQ(market_data_subscription_body({"TSLA", "AAPL"}),
            R"({"symbolsToAdd":["TSLA","AAPL"],"symbolsToRemove":[]})");
  EXPECT_EQ(instrument_subscription_body({}), R"({"instruments":[]})");
  EXPECT_EQ(market_data_subscription_body({}), R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
  EXPECT_EQ(instrument_subscription_body({"A\"B"}), R"({"instruments":["A\"B"]})");
}

// The server is built for the plain or TLS transport named by the parameter, so each TEST_P below
// runs once per transport.
class SymbolCalls : public ::testing::TestWithParam<Transport> {
 protected:
  SymbolCalls() : server_(testing_support::options_for(GetParam())) {}
  DxTradeServer server_;
};

// The answer is gzip-coded, so the reply is read only if the client decodes the body. In the
// target, the space becomes %20 and the & becomes %26, so the & cannot split the query.
TEST_P(SymbolCalls, SearchAsksForTheTextAndReadsTheReply) {
  server_.route("GET", "/api/suggest",
                HttpAnswer::json(R"({"suggests":[{"id":1,"name":"AAPL","type":"STOCK"}]})")
                    .coded(fakes::BodyCoding::Gzip));
  auto broker = broker_on(server_);
  auto found = broker->search_symbol("AAPL & co");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found,
            (std::vector<DxTradeSuggest>{{.id = "1", .name = "AAPL", .suggestion_type = "STOCK"}}));
  // The GET carries the CSRF and tracking headers and no body.
  auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/suggest?text=AAPL%20%26%20co");
  EXPECT_EQ(request.header("X-CSRF-Token"), "csrf-7f3a");
  EXPECT_EQ(request.header("X-Atmosphere-tracking-id"), "trk-42");
  EXPECT_EQ(request.body, "");
}

// The numeric id 42 becomes "42", lotSize 1 reads as 1.0, additionalFields becomes a TextMap and
// the unknown key is ignored.
TEST_P(SymbolCalls, InstrumentInformationIsReadAsItComes) {
  server_.route(
      "GET", "/api/instruments/info",
      HttpAnswer::json(R"({"id":42,"symbol":"MSFT","precision":2,"lotSize":1,"open":true,)"
                       R"("additionalFields":{"borrowStatus":"ETB"},"unknown":[1]})"));
  auto broker = broker_on(server_);
  auto instrument = broker->get_instrument_info("AAPL");  // the reply's symbol need not match
  ASSERT_TRUE(instrument) << instrument.error().display();
  EXPECT_EQ(*instrument,
            (core::Instrument{.id = "42",
                              .symbol = "MSFT",
                              .precision = 2,
                              .lot_size = 1.0,
                              .open = true,
                              .additional_fields = core::TextMap{{"borrowStatus", "ETB"}}}));
  // The query adds a fixed timezoneOffset=-300 and withExDividends=true after the symbol.
  EXPECT_EQ(server_.requests().at(0).target,
            "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true");
}

// transport_name gives each instance a readable suffix in place of an index.
INSTANTIATE_TEST_SUITE_P(Transports, SymbolCalls,
                         ::testing::Values(Transport::Plain, Transport::Tls),
                         testing_support::transport_name);

// An empty object gives a default Instrument rather than an error. Failures are matched by prefix,
// since the parser's message may go on after the part checked here.
TEST(SymbolReplies, InstrumentReplies) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::optional<core::Instrument> instrument;
    std::string error;  // a prefix of the display, when it fails
  };
  const Case cases[] = {
      {"empty object", HttpAnswer::json("{}"), core::Instrument{}, ""},
      {"empty body", HttpAnswer::json(""), std::nullopt,
       "IO error: Failed to read JSON: syntax error while parsing value - unexpected end of input"},
      {"repeated key", HttpAnswer::json(R"({"symbol":"A","symbol":"B"})"), std::nullopt,
       "IO error: Failed to read JSON: duplicate field `symbol` at line 1 column 22"},
      {"wrong kind", HttpAnswer::json(R"({"precision":1.5})"), std::nullopt,
       "IO error: Failed to read JSON: invalid type: floating point `1.5`, expected i32 at line 1 "
       "column 16"},
      {"refused", HttpAnswer::text("unknown symbol", 404), std::nullopt,
       "HTTP error: HTTP 404 from "
       "{base}/api/instruments/info?symbol=ZZZ&timezoneOffset=-300&withExDividends=true: "
       "unknown symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, so that each case's routes and recorded requests stay apart.
    DxTradeServer server;
    server.route("GET", "/api/instruments/info", c.answer);
    auto broker = broker_on(server);
    auto instrument = broker->get_instrument_info("ZZZ");
    if (c.instrument) {
      ASSERT_TRUE(instrument) << instrument.error().display();
      EXPECT_EQ(*instrument, *c.instrument);
      continue;
    }
    ASSERT_FALSE(instrument);
    std::string error = c.error;
    // 6 is the length of "{base}", which is swapped for this server's own address.
    if (auto at = error.find("{base}"); at != std::string::npos)
      error.replace(at, 6, server.base_url());
    EXPECT_TRUE(instrument.error().display().starts_with(error)) << instrument.error().display();
    // Only replies with a success status must fail as Io; the 404 is reported as an HTTP error
    // carrying the full URL and the reply's text.
    if (c.answer.status < 400) {
      EXPECT_EQ(instrument.error().kind(), core::BrokerError::Kind::Io);
    }
  }
}

// Unlike the instrument cases, the whole display must match, including the URL with text=A.
TEST(SymbolReplies, SearchFailures) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {"null suggests", HttpAnswer::json(R"({"suggests":null})"),
       "IO error: Failed to read JSON: invalid type: null, expected a sequence at line 1 column "
       "16"},
      {"number for a name", HttpAnswer::json(R"({"suggests":[{"name":1}]})"),
       "IO error: Failed to read JSON: invalid type: integer `1`, expected a string at line 1 "
       "column 24"},
      {"server error", HttpAnswer::text("down", 503),
       "HTTP error: HTTP 503 from {base}/api/suggest?text=A: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    server.route("GET", "/api/suggest", c.answer);
    auto found = broker_on(server)->search_symbol("A");
    ASSERT_FALSE(found);
    std::string error = c.error;
    if (auto at = error.find("{base}"); at != std::string::npos)
      error.replace(at, 6, server.base_url());
    EXPECT_EQ(found.error().display(), error);
  }
}

// Both PUTs are sent, the instruments one first, even when the first is refused, and the call
// reports success whatever the answers. Even with no fake server behind its address, it still
// succeeds.
TEST(SubscribeQuotes, SendsBothRequestsInTurnAndAlwaysSucceeds) {
  struct Case {
    const char* name;
    std::vector<std::string> symbols;
    HttpAnswer instruments;
    HttpAnswer market_data;
  };
  const Case cases[] = {
      {"both accepted", {"AAPL", "TSLA"}, HttpAnswer::json("{}"), HttpAnswer::json("{}")},
      {"both refused", {"AAPL"}, HttpAnswer::text("no", 500), HttpAnswer::text("no", 403)},
      {"no symbols", {}, HttpAnswer::json("{}"), HttpAnswer::json("{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxTradeServer server;
    server.route("PUT", "/api/instruments/subscribeInstrumentSymbols", c.instruments);
    server.route("PUT", "/api/marketdata", c.market_data);
    // debug_lines_of runs the call while collecting its debug lines; here the lines are not
    // checked.
    debug_lines_of([&] { EXPECT_TRUE(broker_on(server)->subscribe_quotes(c.symbols)); });
    auto requests = server.requests();
    // Exactly two requests, so a refusal causes no retry and an empty symbol list still sends
    // both.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/api/instruments/subscribeInstrumentSymbols");
    EXPECT_EQ(requests[0].body, instrument_subscription_body(c.symbols));
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].target, "/api/marketdata");
    EXPECT_EQ(requests[1].body, market_data_subscription_body(c.symbols));
    // Only the market data request's Content-Type is checked.
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json; charset=UTF-8");
  }
  auto unreachable =
      std::make_shared<DxTradeBroker>(DxTradeSessionParts{.base_url = "http://127.0.0.1:1"});
  debug_lines_of([&] { EXPECT_TRUE(unreachable->subscribe_quotes({"AAPL"})); });
}

TEST(SubscribeQuotes, LogsEachRequestAndItsOutcome) {
  DxTradeServer server;
  // A 600-character reply, to show the log line cuts it to 500.
  server.route("PUT", "/api/instruments/subscribeInstrumentSymbols",
               HttpAnswer::json(std::string(600, 'r')));
  server.route("PUT", "/api/marketdata", HttpAnswer::text("no", 500));
  auto broker = broker_on(server);
  // The failure line names the URL and status code but not the reply's body "no".
  auto lines = debug_lines_of([&] { EXPECT_TRUE(broker->subscribe_quotes({"AAPL"})); });
  const std::string base = server.base_url();
  const std::vector<std::string> expected = {
      "[instruments] PUT " + base +
          R"(/api/instruments/subscribeInstrumentSymbols body={"instruments":["AAPL"]})",
      "[instruments] subscribe response: " + std::string(500, 'r'),
      "[quotes] PUT " + base +
          R"(/api/marketdata body={"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})",
      "[quotes] marketdata subscribe failed: " + base + "/api/marketdata: status code 500",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace orvantix::dxtrade
