// The state rules: sequences of broker events against the state and answers they must give.
#include "core/app_state.hpp"

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/debug_text.hpp"
#include "core/json_write.hpp"
#include "tests/support/child_process.hpp"

namespace orvantix::core {

// Readable failure output: every field by its diagnostic text.
void PrintTo(const AppState& s, std::ostream* os) {
  // Builds the text in a local string through DebugStruct and writes it once. A failed comparison
  // then shows every field, held-back lists and caches included, instead of raw bytes.
  std::string out;
  DebugStruct(out, "AppState")
      .field("current_account", s.current_account)
      .field("accounts", s.accounts)
      .field("metrics", s.metrics)
      .field("positions", s.positions)
      .field("orders", s.orders)
      .field("instruments", s.instruments)
      .field("prices", s.prices)
      .field("connected", s.connected)
      .field("status", s.status)
      .field("short_locate_destinations", s.short_locate_destinations)
      .field("short_locate_requests", s.short_locate_requests)
      .field("metrics_cache", s.metrics_cache)
      .field("default_routes", s.default_routes)
      .field("user_settings", s.user_settings)
      .field("buffered_positions", s.buffered_positions)
      .field("buffered_orders", s.buffered_orders)
      .finish();
  *os << out;
}

namespace {

// Accounts differ only by id and optional currency, so account("A", "EUR") stands for the same
// account A with new details.
Account account(std::string id, std::optional<std::string> currency = std::nullopt) {
  return {.id = std::move(id), .currency = std::move(currency)};
}

// The instrument id goes into a PositionKey only when given, and a position without one is never
// filled from the instrument list. An absent symbol counts as missing, while an empty string
// counts as present.
Position position(std::string uid, std::optional<std::string> instrument_id = std::nullopt,
                  std::optional<std::string> symbol = std::nullopt) {
  Position p{.uid = std::move(uid), .symbol = std::move(symbol)};
  if (instrument_id) p.position_key = PositionKey{.instrument_id = std::move(instrument_id)};
  return p;
}

// Orders are told apart only by their id in these cases.
Order order(std::string id) { return {.order_id = std::move(id)}; }

// Id and symbol may each be absent, for the cases about instruments with no symbol or no id.
Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol,
                      std::optional<std::string> description = std::nullopt) {
  return {.id = std::move(id), .symbol = std::move(symbol), .description = std::move(description)};
}

// Metrics with only equity set; values such as 10 and 20 are enough to tell which account's
// metrics are shown.
AccountMetrics equity(double value) { return {.equity = value}; }

// Every request shares its symbol, quantity, destination and time, so only the id and the status
// (Pending unless given) tell two requests apart.
ShortLocateRequest locate(std::string id, ShortLocateStatus status = ShortLocateStatus::Pending) {
  return {.id = std::move(id),
          .symbol = "GME",
          .requested_quantity = 100,
          .destination = "LOC",
          .status = status,
          .created_at = "2024-01-02T03:00:00Z"};
}

// One event and the changed answer apply_broker_event must return for it, so each step is checked
// and not only the end state.
struct Step {
  BrokerEvent event;
  bool changed;  // the answer apply_broker_event must give
};

// A named scenario. Its steps run in order from a new state, and the state they leave must equal
// what expected builds from another new state.
struct Case {
  const char* name;
  std::vector<Step> steps;
  // Turns a new state into the state the steps must leave.
  std::function<void(AppState&)> expected;
};

// Each case starts from new_app_state, so nothing carries over between cases. The trace names the
// step, counted from 1, and the first 80 characters of the event's debug text.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state = new_app_state();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " +
                   debug_text(c.steps[i].event).substr(0, 80));
      EXPECT_EQ(apply_broker_event(state, c.steps[i].event), c.steps[i].changed);
    }
    // The expected state is a fresh new_app_state that the case edits. Any field a case does not
    // set must therefore still hold its initial value after the steps.
    AppState expected = new_app_state();
    c.expected(expected);
    EXPECT_EQ(state, expected);
  }
}

// A new state equals a value-initialized AppState, so the "Disconnected" status and false
// connected flag are the struct's own defaults.
TEST(AppState, NewStateIsEmptyAndDisconnected) {
  AppState state = new_app_state();
  EXPECT_EQ(state.status, "Disconnected");
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state, AppState{});
  EXPECT_EQ(current_account_id(state), std::nullopt);
}

// With no current account every id matches, even "" and "B". With A current, only "" and the exact
// id match: "a" and "A " do not.
TEST(AppState, AccountMatches) {
  AppState none = new_app_state();
  AppState with_a = new_app_state();
  with_a.current_account = account("A");
  struct MatchCase {
    const AppState& state;
    const char* id;
    bool matches;
  };
  const MatchCase cases[] = {
      {none, "", true},     {none, "B", true},    {with_a, "", true},    {with_a, "A", true},
      {with_a, "B", false}, {with_a, "a", false}, {with_a, "A ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("id '") + c.id + "'");
    EXPECT_EQ(account_matches(c.state, c.id), c.matches);
  }
  EXPECT_EQ(current_account_id(with_a), "A");
}

// Positions and orders for a named account are held back while no account is current. An empty
// account id applies at once.
TEST(ApplyBrokerEvent, AccountsAndHeldBackLists) {
  run_cases({
      {"positions without an account id apply at once while no account is current",
       {{event::Positions{"", {position("P1")}}, true}},
       [](AppState& s) { s.positions = {position("P1")}; }},
      {"positions for an account are held back while no account is current",
       {{event::Positions{"A", {position("P1")}}, false}},
       [](AppState& s) { s.buffered_positions["A"] = {position("P1")}; }},
      {"a second held-back batch replaces the first; Accounts applies only the second",
       {{event::Orders{"A", {order("O1"), order("O2")}}, false},
        {event::Orders{"A", {order("O3")}}, false},
        {event::Accounts{account("A"), {account("A")}}, true}},
       [](AppState& s) {
         // The first held-back batch for A (O1, O2) was replaced by the second, so only O3 is
         // applied when A becomes current.
         s.current_account = account("A");
         s.accounts = {account("A")};
         s.orders = {order("O3")};
       }},
      {"Accounts applies the new account's lists and drops the others'",
       {{event::Positions{"A", {position("PA")}}, false},
        {event::Positions{"B", {position("PB")}}, false},
        {event::Orders{"B", {order("OB")}}, false},
        {event::Accounts{account("A"), {account("A"), account("B")}}, true}},
       [](AppState& s) {
         // B's held-back position and order are dropped, not kept for a later move to B.
         s.current_account = account("A");
         s.accounts = {account("A"), account("B")};
         s.positions = {position("PA")};
       }},
      {"Accounts that leaves no account current drops every held-back list",
       {{event::Positions{"A", {position("PA")}}, false},
        {event::Orders{"B", {order("OB")}}, false},
        {event::Accounts{std::nullopt, {account("A"), account("B")}}, true}},
       [](AppState& s) {
         // With no account current, every held-back list is discarded and positions and orders
         // stay empty.
         s.accounts = {account("A"), account("B")};
       }},
      {"held-back positions take their symbols from the instruments known when applied",
       {{event::Positions{"A", {position("P1", "42")}}, false},
        {event::Instruments{{instrument("42", "AAPL")}}, true},
        {event::Accounts{account("A"), {account("A")}}, true}},
       [](AppState& s) {
         // The held-back position gets AAPL only when Accounts applies it. The symbol comes from
         // instrument 42, which arrived in between.
         s.current_account = account("A");
         s.accounts = {account("A")};
         s.instruments = {instrument("42", "AAPL")};
         s.positions = {position("P1", "42", "AAPL")};
       }},
      {"repeating the current account takes its new details and keeps everything else",
       {{event::Accounts{account("A"), {account("A")}}, true},
        {event::AccountMetrics{"A", equity(10)}, true},
        {event::Positions{"", {position("P1")}}, true},
        {event::Orders{"A", {order("O1")}}, true},
        {event::ShortLocateUpdate{locate("L1")}, true},
        {event::Accounts{account("A", "EUR"), {account("A", "EUR"), account("B")}}, true}},
       [](AppState& s) {
         // Repeating A takes the EUR currency from the event. Metrics, cache, lists and locate
         // requests stay. The metrics event named A, so it was also cached.
         s.current_account = account("A", "EUR");
         s.accounts = {account("A", "EUR"), account("B")};
         s.metrics = equity(10);
         s.metrics_cache["A"] = equity(10);
         s.positions = {position("P1")};
         s.orders = {order("O1")};
         s.short_locate_requests = {locate("L1")};
       }},
      {"moving to an account without cached metrics empties metrics, lists and locate requests",
       {{event::Accounts{account("A"), {account("A"), account("B")}}, true},
        {event::AccountMetrics{"A", equity(10)}, true},
        {event::Positions{"A", {position("P1")}}, true},
        {event::Orders{"", {order("O1")}}, true},
        {event::ShortLocateUpdate{locate("L1", ShortLocateStatus::Quoted)}, true},
        {event::Accounts{account("B"), {account("A"), account("B")}}, true}},
       [](AppState& s) {
         // Moving from A to B clears metrics, since B has none cached, and also positions, orders
         // and the quoted locate request. A's cache entry stays for a move back.
         s.current_account = account("B");
         s.accounts = {account("A"), account("B")};
         s.metrics_cache["A"] = equity(10);
       }},
      {"moving to an account with cached metrics shows them",
       {{event::Accounts{account("A"), {account("A"), account("B")}}, true},
        {event::AccountMetrics{"B", equity(20)}, false},
        {event::Accounts{account("B"), {account("A"), account("B")}}, true}},
       [](AppState& s) {
         // B's metrics answered false because B was not current, but their cache entry is shown
         // once B becomes current.
         s.current_account = account("B");
         s.accounts = {account("A"), account("B")};
         s.metrics = equity(20);
         s.metrics_cache["B"] = equity(20);
       }},
      {"the current account going away leaves no locate request to accept",
       {{event::Accounts{account("A"), {account("A")}}, true},
        {event::AccountMetrics{"", equity(10)}, true},
        {event::ShortLocateUpdate{locate("L1", ShortLocateStatus::Quoted)}, true},
        {event::Accounts{std::nullopt, {account("A")}}, true}},
       [](AppState& s) { s.accounts = {account("A")}; }},
      {"a first current account keeps the locate requests reported during start-up",
       {{event::ShortLocateUpdate{locate("L1")}, true},
        {event::Accounts{account("A"), {account("A")}}, true}},
       [](AppState& s) {
         // A locate request reported before any account was current survives the first Accounts
         // event that sets A.
         s.current_account = account("A");
         s.accounts = {account("A")};
         s.short_locate_requests = {locate("L1")};
       }},
      {"a first current account takes metrics from the cache, not from what was shown",
       {{event::AccountMetrics{"", equity(5)}, true},
        {event::Accounts{account("A"), {account("A")}}, true}},
       [](AppState& s) {
         // The metrics shown before A became current are cleared. The empty account id was never
         // cached, and A has no cache entry.
         s.current_account = account("A");
         s.accounts = {account("A")};
       }},
  });
}

TEST(ApplyBrokerEvent, AccountSwitched) {
  // Shared opening: A is current and B is known with EUR. B's metrics of 20 answer false but are
  // cached.
  const std::vector<Step> opened = {
      {event::Accounts{account("A"), {account("A"), account("B", "EUR")}}, true},
      {event::AccountMetrics{"B", equity(20)}, false},
      {event::Positions{"A", {position("P1")}}, true},
      {event::Orders{"A", {order("O1")}}, true},
      {event::ShortLocateUpdate{locate("L1")}, true},
  };
  // The state the opening leaves, reused by cases that change nothing or only a little.
  auto after_open = [](AppState& s) {
    s.current_account = account("A");
    s.accounts = {account("A"), account("B", "EUR")};
    s.metrics_cache["B"] = equity(20);
    s.positions = {position("P1")};
    s.orders = {order("O1")};
    s.short_locate_requests = {locate("L1")};
  };
  // Appends a case's own steps to a copy of the opening, leaving opened unchanged for the next
  // case.
  auto with = [&opened](std::vector<Step> more) {
    std::vector<Step> steps = opened;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  // In the same-account case the shown metrics of 1 came from an empty account id and were never
  // cached. Switching to A resets them to A's missing cache entry, so the end state equals
  // after_open.
  run_cases({
      {"an account missing from the list changes nothing",
       with({{event::AccountSwitched{"Z"}, false}}), after_open},
      {"the same account keeps lists and requests and takes metrics from the cache",
       with({{event::AccountMetrics{"", equity(1)}, true}, {event::AccountSwitched{"A"}, true}}),
       after_open},
      {"another account empties lists and requests and shows its cached metrics",
       with({{event::AccountSwitched{"B"}, true}}),
       [&](AppState& s) {
         // Switching to B takes the account from the accounts list with its EUR currency and shows
         // B's cached 20. It empties lists and requests, while the cache itself is unchanged.
         after_open(s);
         s.current_account = account("B", "EUR");  // the list's copy of the account
         s.metrics = equity(20);
         s.positions.clear();
         s.orders.clear();
         s.short_locate_requests.clear();
       }},
      {"a switch while no account is current is a switch to another account",
       {{event::Accounts{std::nullopt, {account("A")}}, true},
        {event::ShortLocateUpdate{locate("L1")}, true},
        {event::Positions{"", {position("P1")}}, true},
        {event::AccountSwitched{"A"}, true}},
       [](AppState& s) {
         // A switch with no current account counts as a move to another account, so the earlier
         // locate request and positions are cleared.
         s.current_account = account("A");
         s.accounts = {account("A")};
       }},
  });
}

TEST(ApplyBrokerEvent, AccountMetrics) {
  const Step open_a = {event::Accounts{account("A"), {account("A"), account("B")}}, true};
  auto opened = [](AppState& s) {
    s.current_account = account("A");
    s.accounts = {account("A"), account("B")};
  };
  run_cases({
      {"an empty account id applies to the current account but is not cached",
       {open_a, {event::AccountMetrics{"", equity(1)}, true}},
       [&](AppState& s) {
         // An empty account id sets the shown metrics but adds no cache entry.
         opened(s);
         s.metrics = equity(1);
       }},
      {"another account's metrics are only cached",
       {open_a,
        {event::AccountMetrics{"A", equity(1)}, true},
        {event::AccountMetrics{"B", equity(2)}, false}},
       [&](AppState& s) {
         // A's metrics are shown and cached. B's are only cached, which is why they answered
         // false.
         opened(s);
         s.metrics = equity(1);
         s.metrics_cache = {{"A", equity(1)}, {"B", equity(2)}};
       }},
      {"the current account's metrics replace all twelve values and the cached entry",
       {open_a,
        {event::AccountMetrics{"A", {.open_pl = 3, .equity = 1, .day_net_pl = 4}}, true},
        {event::AccountMetrics{"A", {.stock_buying_power = 9}}, true}},
       [&](AppState& s) {
         // The second update replaces the whole value, so open_pl, equity and day_net_pl from the
         // first are gone rather than merged.
         opened(s);
         s.metrics = AccountMetrics{.stock_buying_power = 9};
         s.metrics_cache["A"] = AccountMetrics{.stock_buying_power = 9};
       }},
      {"with no current account any account's metrics are shown and cached",
       {{event::AccountMetrics{"B", equity(2)}, true}},
       [](AppState& s) {
         // Without a current account, metrics for any id are shown and also cached under that id.
         s.metrics = equity(2);
         s.metrics_cache["B"] = equity(2);
       }},
  });
}

TEST(ApplyBrokerEvent, OrdersAndPositionsOfTheCurrentAccount) {
  const Step open_a = {event::Accounts{account("A"), {account("A"), account("B")}}, true};
  auto opened = [](AppState& s) {
    s.current_account = account("A");
    s.accounts = {account("A"), account("B")};
  };
  run_cases({
      {"another account's orders and positions are dropped",
       {open_a,
        {event::Orders{"B", {order("O1")}}, false},
        {event::Positions{"B", {position("P1")}}, false}},
       opened},
      {"each batch replaces the whole list, so a missing order is gone",
       {open_a,
        {event::Orders{"A", {order("O1"), order("O2")}}, true},
        {event::Orders{"", {order("O2")}}, true}},
       [&](AppState& s) {
         // The second batch's empty account id counts as the current account. It replaced the
         // whole list, so O1 is gone.
         opened(s);
         s.orders = {order("O2")};
       }},
      {"an empty batch empties the list",
       {open_a, {event::Positions{"A", {position("P1")}}, true}, {event::Positions{"A", {}}, true}},
       opened},
  });
}

TEST(ApplyBrokerEvent, MissingPositionSymbols) {
  const Step known = {
      event::Instruments{{instrument("42", "AAPL"), instrument("42", "AAPL.X"),
                          instrument("7", std::nullopt), instrument(std::nullopt, "MSFT")}},
      true};
  // The stored list keeps both instruments with id 42, in their batch order.
  auto instruments = [](AppState& s) {
    s.instruments = {instrument("42", "AAPL"), instrument("42", "AAPL.X"),
                     instrument("7", std::nullopt), instrument(std::nullopt, "MSFT")};
  };
  run_cases({
      {"the first instrument with the position's instrument id gives the symbol",
       {known,
        {event::Positions{
             "",
             {position("P1", "42"), position("P2", "42", ""), position("P3", "42", "OWN"),
              position("P4", "99"), position("P5", "7"), position("P6")}},
         true}},
       [&](AppState& s) {
         // P1 gets AAPL from the first instrument with id 42, not AAPL.X. P2's empty symbol and
         // P3's OWN count as present and stay. P4's id 99 has no instrument. P5's instrument has
         // no symbol, so P5 stays without one. P6 has no key.
         instruments(s);
         s.positions = {position("P1", "42", "AAPL"), position("P2", "42", ""),
                        position("P3", "42", "OWN"),  position("P4", "99"),
                        position("P5", "7"),          position("P6")};
       }},
      {"instruments arriving after the positions fill their missing symbols",
       {{event::Positions{"", {position("P1", "42"), position("P2", "42", "OWN")}}, true}, known},
       [&](AppState& s) {
         // An Instruments event also fills missing symbols of positions already stored, while P2
         // keeps OWN.
         instruments(s);
         s.positions = {position("P1", "42", "AAPL"), position("P2", "42", "OWN")};
       }},
  });
}

TEST(ApplyBrokerEvent, InstrumentsOnePerSymbol) {
  run_cases({
      {"an empty list still answers true", {{event::Instruments{}, true}}, [](AppState&) {}},
      {"two instruments with one symbol leave the second",
       {{event::Instruments{{instrument("1", "AAPL", "first"), instrument("2", "AAPL", "second")}},
         true}},
       [](AppState& s) { s.instruments = {instrument("2", "AAPL", "second")}; }},
      {"a known symbol is replaced in place and a new one appended",
       {{event::Instruments{{instrument("1", "AAPL"), instrument("2", "MSFT")}}, true},
        {event::Instruments{{instrument("3", "TSLA"), instrument("22", "MSFT")}}, true}},
       [](AppState& s) {
         // MSFT keeps its second place, now held by instrument 22, and the unknown TSLA is
         // appended after it.
         s.instruments = {instrument("1", "AAPL"), instrument("22", "MSFT"),
                          instrument("3", "TSLA")};
       }},
      {"an instrument without symbol replaces the stored one without symbol",
       {{event::Instruments{
             {instrument("1", "AAPL"), instrument("2", std::nullopt), instrument("3", "MSFT")}},
         true},
        {event::Instruments{{instrument("4", std::nullopt)}}, true}},
       [](AppState& s) {
         // An absent symbol acts as a key of its own, so instrument 4 replaces instrument 2 in its
         // place.
         s.instruments = {instrument("1", "AAPL"), instrument("4", std::nullopt),
                          instrument("3", "MSFT")};
       }},
  });
}

// The rules in their plainest form, to hold batches of every size against.
void merge_by_rule(std::vector<Instrument>& stored, const std::vector<Instrument>& batch) {
  // Model of the merge: each incoming instrument replaces the first stored one with an equal
  // symbol (absent equals absent), or else is appended. A symbol repeated within one batch
  // therefore ends as the later instrument.
  for (const auto& incoming : batch) {
    auto found = std::find_if(stored.begin(), stored.end(),
                              [&](const Instrument& i) { return i.symbol == incoming.symbol; });
    if (found != stored.end()) {
      *found = incoming;
    } else {
      stored.push_back(incoming);
    }
  }
}

// Model of the fill: only a position with an absent symbol and an instrument id is filled. It
// takes the symbol of the first instrument with that id, which may itself be absent.
void fill_by_rule(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
  for (auto& p : positions) {
    if (p.symbol || !p.position_key || !p.position_key->instrument_id) continue;
    auto found = std::find_if(instruments.begin(), instruments.end(), [&](const Instrument& i) {
      return i.id == p.position_key->instrument_id;
    });
    if (found != instruments.end()) p.symbol = found->symbol;
  }
}

// For each size, the expected results come from the two rule models, and apply_broker_event must
// match them exactly.
TEST(ApplyBrokerEvent, BatchesOfEverySizeFollowTheSameRules) {
  for (int n : {1, 3, 8, 9, 40}) {
    SCOPED_TRACE("batch of " + std::to_string(n));
    // Repeated and absent symbols in both batches, repeated ids, positions with and without
    // a matching instrument.
    std::vector<Instrument> first, second;
    std::vector<Position> positions;
    // First-batch ids repeat every 7, its symbols every 11, and every fifth symbol is absent.
    // Second-batch ids repeat every 9, and a third of its symbols are absent. Positions refer to
    // ids 0 to 11, and every sixth has its own OWN. For k = 4, the first batch has id "4" with no
    // symbol, the second has id "4" with "N2", and P4 refers to id "4".
    for (int k = 0; k < n; ++k) {
      first.push_back(instrument(
          std::to_string(k % 7),
          k % 5 == 4 ? std::nullopt : std::optional<std::string>("S" + std::to_string(k % 11)),
          "first " + std::to_string(k)));
      std::optional<std::string> symbol;
      if (k % 3 == 0) symbol = "S" + std::to_string(k);
      if (k % 3 == 1) symbol = "N" + std::to_string(k / 2);
      second.push_back(instrument(std::to_string(k % 9), symbol, "second " + std::to_string(k)));
      positions.push_back(position("P" + std::to_string(k), std::to_string(k % 12),
                                   k % 6 == 5 ? std::optional<std::string>("OWN") : std::nullopt));
    }
    // Expected results: the instruments after both merges; early, filled after the first batch and
    // again after the second; and late, filled once from the final list.
    std::vector<Instrument> expected_instruments;
    merge_by_rule(expected_instruments, first);
    std::vector<Position> early = positions;
    fill_by_rule(early, expected_instruments);
    merge_by_rule(expected_instruments, second);
    fill_by_rule(early, expected_instruments);
    std::vector<Position> late = positions;
    fill_by_rule(late, expected_instruments);

    AppState state = new_app_state();
    // The positions arrive between the two instrument batches, so they are filled as early is.
    EXPECT_TRUE(apply_broker_event(state, event::Instruments{first}));
    EXPECT_TRUE(apply_broker_event(state, event::Positions{"", positions}));
    EXPECT_TRUE(apply_broker_event(state, event::Instruments{second}));
    EXPECT_EQ(state.instruments, expected_instruments);
    EXPECT_EQ(state.positions, early);  // filled by the first batch, then by the second
    // Sending the unfilled positions again fills them from the final list only. This can differ
    // from early wherever a symbol taken from the first batch was kept.
    EXPECT_TRUE(apply_broker_event(state, event::Positions{"", positions}));
    EXPECT_EQ(state.positions, late);
  }
}

// Each update merges into its symbol's quote, overwriting only the fields it carries. AAPL ends
// with bid 9.5 and last 10 from earlier updates, and ask 11 and timestamp 7 from the last one.
TEST(ApplyBrokerEvent, PricesMergePerSymbol) {
  run_cases({
      {"an update keeps the values it does not carry",
       {{event::PriceUpdate{{.symbol = "AAPL", .last = 10}}, true},
        {event::PriceUpdate{{.symbol = "AAPL", .bid = 9.5, .ask = 10.5}}, true},
        {event::PriceUpdate{{.symbol = "MSFT", .timestamp = 5}}, true},
        {event::PriceUpdate{{.symbol = "AAPL", .ask = 11, .timestamp = 7}}, true}},
       [](AppState& s) {
         s.prices["AAPL"] = {.symbol = "AAPL", .bid = 9.5, .ask = 11, .last = 10, .timestamp = 7};
         s.prices["MSFT"] = {.symbol = "MSFT", .timestamp = 5};
       }},
  });
}

// L1's status update keeps it in first place, and the new L3 is appended after L2.
TEST(ApplyBrokerEvent, ShortLocateRequestsByIdInOrderOfFirstReport) {
  run_cases({
      {"a known id keeps its place, a new id goes to the end",
       {{event::ShortLocateUpdate{locate("L1")}, true},
        {event::ShortLocateUpdate{locate("L2")}, true},
        {event::ShortLocateUpdate{locate("L1", ShortLocateStatus::Quoted)}, true},
        {event::ShortLocateUpdate{locate("L3", ShortLocateStatus::Failed)}, true}},
       [](AppState& s) {
         s.short_locate_requests = {locate("L1", ShortLocateStatus::Quoted), locate("L2"),
                                    locate("L3", ShortLocateStatus::Failed)};
       }},
  });
}

// These events change stored fields yet each answers false. Replacement is whole, so route A's
// STOCK entry and settings a and b are gone.
TEST(ApplyBrokerEvent, FieldsThePageDoesNotSeeAnswerFalse) {
  run_cases({
      {"destinations, routes and settings are replaced whole; a heartbeat changes nothing",
       {{event::ShortLocateDestinations{{"LOC", "ALT"}}, false},
        {event::ShortLocateDestinations{{"NEW"}}, false},
        {event::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}, {"B", {{"STOCK", "R2"}}}}}, false},
        {event::DefaultRoutes{{{"A", {{"OPTION", "R3"}}}}}, false},
        {event::UserSettings{{{"a", "1"}, {"b", "2"}}}, false},
        {event::UserSettings{{{"c", "3"}}}, false},
        {event::Heartbeat{}, false}},
       [](AppState& s) {
         s.short_locate_destinations = {"NEW"};
         s.default_routes = {{"A", {{"OPTION", "R3"}}}};
         s.user_settings = {{"c", "3"}};
       }},
  });
}

// Account events are interleaved with events that belong to no account. Only the shown metrics end
// empty, because the last Accounts leaves no account current.
TEST(ApplyBrokerEvent, AccountChangesKeepWhatIsNotPerAccount) {
  AppState state = new_app_state();
  state.connected = true;
  state.status = "Connected";
  const std::vector<BrokerEvent> events = {
      event::Accounts{account("A"), {account("A"), account("B")}},
      event::AccountMetrics{"A", equity(1)},
      event::Instruments{{instrument("1", "AAPL")}},
      event::PriceUpdate{{.symbol = "AAPL", .last = 10}},
      event::ShortLocateDestinations{{"LOC"}},
      event::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}}},
      event::UserSettings{{{"k", "v"}}},
      event::Accounts{account("B"), {account("A"), account("B")}},
      event::AccountSwitched{"A"},
      event::Accounts{std::nullopt, {account("A"), account("B")}},
  };
  // The answers are ignored here; only the final state is checked.
  for (const auto& e : events) apply_broker_event(state, e);
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.status, "Connected");
  EXPECT_EQ(state.instruments, std::vector<Instrument>{instrument("1", "AAPL")});
  EXPECT_EQ(state.prices.at("AAPL").last, 10);
  EXPECT_EQ(state.short_locate_destinations, std::vector<std::string>{"LOC"});
  EXPECT_EQ(state.default_routes.at("A").at("STOCK"), "R1");
  EXPECT_EQ(state.user_settings.at("k"), "v");
  EXPECT_EQ(state.metrics_cache.at("A"), equity(1));
  EXPECT_EQ(state.metrics, std::nullopt);
}

// The "[state]" lines of one session, written by a child started with the debug switch on.
void play_state_lines() {
  // Runs in the child process and only applies the events. The parent compares what this writes to
  // the error output.
  AppState state = new_app_state();
  Instrument with_fields = instrument("1", "AAPL");
  with_fields.additional_fields = TextMap{{"EASY_TO_BORROW", "1"}};
  // The sequence covers positions and orders held back for A until the first Accounts, a switch to
  // an unknown account, an instrument without fields, a heartbeat, and a final Accounts that
  // clears the current account.
  const std::vector<BrokerEvent> events = {
      event::ShortLocateDestinations{{"LOC", "ALT"}},
      event::Positions{"A", {position("P1")}},
      event::Orders{"A", {order("O1"), order("O2")}},
      event::AccountMetrics{"A", {.equity = 1000, .stock_buying_power = 2500.5}},
      event::Accounts{account("A"), {account("A"), account("B")}},
      event::AccountMetrics{"B", {.open_pl = -3, .day_closed_pl = 0.25}},
      event::AccountSwitched{"Z"},
      event::AccountSwitched{"B"},
      event::Instruments{{with_fields, instrument("2", std::nullopt)}},
      event::PriceUpdate{{.symbol = "AAPL", .bid = 1.5, .last = 2}},
      event::ShortLocateUpdate{locate("L1", ShortLocateStatus::Quoted)},
      event::DefaultRoutes{{{"B", {{"STOCK", "R1"}}}}},
      event::UserSettings{{{"a", "1"}, {"b", "2"}}},
      event::Heartbeat{},
      event::Accounts{std::nullopt, {account("A"), account("B")}},
  };
  for (const auto& e : events) apply_broker_event(state, e);
}

// Registers play_state_lines with test_child under the role name "state-lines", which the next two
// tests pass to test_child::run. The constant exists only so the call runs during static
// initialization.
[[maybe_unused]] const bool kPlayedStateRole = test_child::play("state-lines", play_state_lines);

// Held-back positions and orders write nothing when they arrive, only "Applying" lines later, and
// the heartbeat writes nothing. B's metrics get no values line because they do not match the
// current account. metrics_cached=true for A shows that A's earlier metrics were cached although
// no account was current then.
TEST(ApplyBrokerEvent, DebugLinesUnderTheSwitch) {
  auto child = test_child::run("state-lines", "1");
  ASSERT_EQ(child.exit_code, 0) << child.err;
  const std::vector<std::string> expected = {
      R"([state] SHORT_LOCATE_DESTINATIONS: ["LOC", "ALT"])",
      R"([state] ACCOUNT_METRICS accountId="A" current=None matches=true)",
      R"([state] Metrics values: equity=Some(1000.0) bp=Some(2500.5) openPl=None dayRpl=None)",
      R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=2)",
      "[state] Account changed \xe2\x80\x94 metrics_cached=true",
      "[state] Applying 1 buffered positions for account A",
      "[state] Applying 2 buffered orders for account A",
      R"([state] ACCOUNT_METRICS accountId="B" current=Some("A") matches=false)",
      R"([state] ACCOUNT_SWITCHED: old=Some("A") new=Z)",
      "[state] ACCOUNT_SWITCHED: account Z not found in accounts list",
      R"([state] ACCOUNT_SWITCHED: old=Some("A") new=B)",
      "[state] Switched to account B, same=false, metrics_cached=true",
      R"([state] INSTRUMENT sym=Some("AAPL") additionalFields=Some({"EASY_TO_BORROW": "1"}))",
      "[state] INSTRUMENT sym=None additionalFields=None",
      "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.5) ask=None last=Some(2.0)",
      "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=GME status=Quoted",
      R"([state] DEFAULT_ROUTES: {"B": {"STOCK": "R1"}})",
      "[state] USER_SETTINGS: 2 keys",
      R"([state] ACCOUNTS: old_current=Some("B") new_current=None available=2)",
      "[state] Account changed \xe2\x80\x94 metrics_cached=false",
  };
  // The child's error output, split into lines, must match in count and order.
  EXPECT_EQ(test_child::lines_of(child.err), expected);
}

// Without the switch value, the same events write nothing to the error output.
TEST(ApplyBrokerEvent, NoLinesWithoutTheSwitch) {
  auto child = test_child::run("state-lines", std::nullopt);
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.err, "");
}

}  // namespace
}  // namespace orvantix::core

namespace orvantix::core {
namespace {

// Each key of the state's JSON form on its own, for telling which keys an event changed.
std::vector<std::string> keys_written(const AppState& state) {
  // Doubles a single flag from 1 up to section::kAll and writes the state with only that section
  // each time. Entry i is then the text for flag 1 << i: flag 1 is entry 0, flag 2 is entry 1,
  // flag 4 is entry 2.
  std::vector<std::string> texts;
  for (StateSections one = 1; one <= section::kAll; one <<= 1) {
    std::string text;
    JsonWriter writer(text);
    write_json(writer, state, one);
    texts.push_back(std::move(text));
  }
  return texts;
}

// An update carries only the keys its events may change, so an event that changed a key it
// does not name would leave the page showing the old value.
TEST(SectionsChangedBy, NamesEveryKeyTheEventChangesFromAnyState) {
  // Three starting points: empty; held-back lists with a cache entry for A2; and a current account
  // with every per-account field filled. An event may change a key from one of them and not from
  // another.
  AppState none = new_app_state();
  AppState held_back = new_app_state();
  held_back.buffered_orders["A1"] = {order("H1")};
  held_back.buffered_positions["A1"] = {position("HP", "7")};
  held_back.metrics_cache["A2"] = equity(5);
  AppState busy = new_app_state();
  busy.accounts = {account("A1"), account("A2")};
  busy.current_account = busy.accounts[0];
  busy.metrics = equity(1);
  busy.metrics_cache["A2"] = equity(2);
  busy.positions = {position("P1", "7")};
  busy.orders = {order("O1")};
  busy.prices["AAPL"] = PriceQuote{.symbol = "AAPL", .bid = 1};
  busy.short_locate_requests = {locate("L1")};
  const std::vector<std::pair<const char*, const AppState*>> states = {
      {"empty", &none}, {"lists held back", &held_back}, {"an account with everything", &busy}};

  const std::vector<BrokerEvent> events = {
      event::Accounts{account("A1"), {account("A1"), account("A2")}},
      event::Accounts{std::nullopt, {account("A3")}},
      event::AccountSwitched{"A2"},
      event::AccountMetrics{"A1", equity(9)},
      event::AccountMetrics{"", equity(8)},
      event::Orders{"A1", {order("O2")}},
      event::Orders{"", {order("O3")}},
      event::Positions{"A1", {position("P2", "7")}},
      event::Positions{"", {position("P3", "8")}},
      event::Instruments{{instrument("7", "AAPL"), instrument("8", "MSFT")}},
      event::PriceUpdate{PriceQuote{.symbol = "AAPL", .ask = 2}},
      event::PriceUpdate{PriceQuote{.symbol = "NEW", .last = 3}},
      event::ShortLocateUpdate{locate("L1", ShortLocateStatus::Accepted)},
      event::ShortLocateUpdate{locate("L2")},
      event::ShortLocateDestinations{{"LOC"}},
      event::DefaultRoutes{{{"A1", {{"STOCK", "R"}}}}},
      event::UserSettings{{{"k", "v"}}},
      event::Heartbeat{},
  };
  for (const auto& event : events) {
    SCOPED_TRACE(debug_text(event).substr(0, 80));
    const StateSections named = sections_changed_by(event);
    for (const auto& [name, start] : states) {
      SCOPED_TRACE(name);
      AppState state = *start;
      // The texts before and after are compared section by section. Any section that differs must
      // be named, while naming an unchanged section is allowed.
      const auto before = keys_written(state);
      apply_broker_event(state, event);
      const auto after = keys_written(state);
      for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        // Bit i matches entry i because keys_written starts at 1 and doubles.
        EXPECT_NE(named & (1u << i), 0) << "changed " << after[i];
      }
    }
  }
}

}  // namespace
}  // namespace orvantix::core
