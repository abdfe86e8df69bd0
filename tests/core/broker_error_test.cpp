// Display texts of every BrokerError kind and of failed HTTP requests.
#include "core/broker_error.hpp"

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

// Each case builds an error through one factory and checks that display() puts the kind's label
// before the given detail. The live-account guard instead shows the optional paperMoney flag as
// None when empty and as Some(false) when false, then adds the advice about allow_live.
TEST(BrokerError, DisplayTextOfEveryKind) {
  // Pairs an error with the exact text display() must return for it.
  struct Case {
    BrokerError error;
    const char* expected;
  };
  const Case cases[] = {
      {BrokerError::config("x"), "config error: x"},
      {BrokerError::login("bad password"), "login failed: bad password"},
      {BrokerError::http("boom"), "HTTP error: boom"},
      {BrokerError::websocket("closed"), "WebSocket error: closed"},
      {BrokerError::json("expected value"), "JSON error: expected value"},
      {BrokerError::io("No such file"), "IO error: No such file"},
      {BrokerError::live_account_guard("ACC1", std::nullopt),
       "live account guard: account ACC1 is not a paper account (paperMoney=None). Set "
       "allow_live = true to trade on live accounts."},
      {BrokerError::live_account_guard("ACC2", false),
       "live account guard: account ACC2 is not a paper account (paperMoney=Some(false)). Set "
       "allow_live = true to trade on live accounts."},
  };
  for (const auto& c : cases) {
    // Tags any failure with the expected text, so the failing case in the loop can be identified.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.display(), c.expected);
  }
}

// A request that never reached a server: only the transport text follows the HTTP label, with no
// status or URL added.
TEST(HttpStatusError, TransportFailureKeepsOnlyItsOwnDescription) {
  auto error = http_status_error({.transport_error = "Couldn't connect to server"});
  EXPECT_EQ(error.kind(), BrokerError::Kind::Http);
  EXPECT_EQ(error.display(), "HTTP error: Couldn't connect to server");
}

// With a status the detail reads "HTTP <status> from <url>: <body>", for example 503, the orders
// URL and the maintenance body.
TEST(HttpStatusError, ErrorStatusNamesStatusUrlAndBody) {
  auto error = http_status_error(
      {.status = 503, .url = "https://dx.example/api/orders", .body = "down for maintenance"});
  EXPECT_EQ(error.display(),
            "HTTP error: HTTP 503 from https://dx.example/api/orders: down for maintenance");
}

// A body that could not be read (an empty optional) still keeps the separator, so the text ends in
// ": ".
TEST(HttpStatusError, UnreadableBodyEndsWithColonAndBlank) {
  auto error = http_status_error({.status = 500, .url = "http://h/x", .body = std::nullopt});
  EXPECT_EQ(error.display(), "HTTP error: HTTP 500 from http://h/x: ");
}

}  // namespace
}  // namespace orvantix::core
