// Stream frames the DXtrade tests script: accounts, quotes, routes and settings envelopes.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/fakes/dxtrade_stream.hpp"

namespace orvantix::dxtrade::test_frames {

// Fixed tracking ids for the fake's handshake frame, as the reader test's first scripted step uses
// kTrackingA.
inline constexpr const char* kTrackingA = "8d4c1f0e-aaaa-4bbb-8ccc-0123456789ab";
inline constexpr const char* kTrackingB = "11111111-2222-4333-8444-555555555555";

// `paper` defaults to true, so a spec written as {"A1"} is a paper account with id A1.
struct AccountSpec {
  std::string id;
  bool paper = true;
};

// Doubled braces are fmt's escape for literal ones: {"A1"} gives {"id":"A1","paperMoney":true}.
inline std::string account_json(const AccountSpec& account) {
  return fmt::format(R"({{"id":"{}","paperMoney":{}}})", account.id,
                     account.paper ? "true" : "false");
}

// An ACCOUNTS envelope; an empty `current.id` sends no current account.
inline std::string accounts(const AccountSpec& current, const std::vector<AccountSpec>& available) {
  std::string list;
  // The comma goes only before the second and later entries, so an empty `available` gives an
  // empty array.
  for (const auto& account : available) list += (list.empty() ? "" : ",") + account_json(account);
  // With no current id the key is left out entirely, not sent as null.
  std::string body = current.id.empty()
                         ? fmt::format(R"({{"availableAccounts":[{}]}})", list)
                         : fmt::format(R"({{"currentAccount":{},"availableAccounts":[{}]}})",
                                       account_json(current), list);
  return fakes::envelope("ACCOUNTS", body);
}

// The ask is always bid + 1 and markPrice equals the bid; quote("DDD", 4) gives bid 4, ask 5,
// markPrice 4, all with date 1.
inline std::string quote(const std::string& symbol, double bid) {
  return fakes::envelope(
      "QUOTE", fmt::format(R"([{{"symbol":"{}","bid":{},"ask":{},"markPrice":{},"date":1}}])",
                           symbol, bid, bid + 1, bid));
}

// Every symbol gets the same bid 1 and ask 2, with no markPrice, in the order given.
inline std::string quotes(const std::vector<std::string>& symbols) {
  std::string list;
  for (const auto& symbol : symbols)
    list += (list.empty() ? "" : ",") +
            fmt::format(R"({{"symbol":"{}","bid":1,"ask":2,"date":1}})", symbol);
  return fakes::envelope("QUOTE", "[" + list + "]");
}

// One account's default route for STOCK only.
inline std::string routes(const std::string& account, const std::string& stock_route) {
  return fakes::envelope(
      "RURO_DEFAULT_BROKERAGE_ROUTING",
      fmt::format(R"({{"defaultRoutes":{{"{}":{{"STOCK":"{}"}}}}}})", account, stock_route));
}

// A single setting whose value is always written as a JSON string.
inline std::string user_settings(const std::string& name, const std::string& value) {
  return fakes::envelope("USER_SETTINGS",
                         fmt::format(R"({{"settings":{{"{}":"{}"}}}})", name, value));
}

// Each code is quoted, so the list is an array of strings.
inline std::string locate_destinations(const std::vector<std::string>& codes) {
  std::string list;
  for (const auto& code : codes) list += (list.empty() ? "" : ",") + fmt::format(R"("{}")", code);
  return fakes::envelope("SHORT_LOCATE_DESTINATIONS",
                         fmt::format(R"({{"destinationCodes":[{}]}})", list));
}

// One frame holding one envelope.
inline std::string frame(const std::string& envelope) { return fakes::burst_frame({envelope}); }

}  // namespace orvantix::dxtrade::test_frames
