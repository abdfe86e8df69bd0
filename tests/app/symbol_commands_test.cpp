// "search_symbol" (the snapshot first, then the back end's search, then its look-up; the
// borrow status) and "subscribe_quotes".
#include <gtest/gtest.h>

#include "app/borrow_status.hpp"
#include "tests/app/command_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using core::JsonValue;

// Builds a snapshot with ACC-1 as the current account and exactly the given instruments, so each
// search case controls what the local pass can find.
core::AppState with_instruments(std::vector<core::Instrument> instruments) {
  core::AppState state = state_with_account("ACC-1");
  state.instruments = std::move(instruments);
  return state;
}

// A back-end failure whose text reaches refusals as "HTTP error: status 500", as the subscribe
// case at the end checks.
core::BrokerError http_failure() { return core::BrokerError::http("status 500"); }

class SearchSymbol : public CommandTest {
 protected:
  // Sends the query as the single "query" argument of search_symbol and returns the dispatcher's
  // reply as it is.
  CommandReply search(const std::string& query) { return run("search_symbol", {{"query", query}}); }
};

// The cases trace the local order. For "aa", AAPL comes first and is a prefix hit, but AA wins
// because an exact match is sought before any prefix match. "MSF" finds the stored "msft" by
// prefix, so the comparison ignores case while the reply keeps the stored spelling. For the empty
// query no symbol is exactly "", so the first prefix match, AAPL, answers. The last case shows an
// attribute key that contains EASY_TO_BORROW adding a borrow status.
TEST_F(SearchSymbol, TheSnapshotAnswersFirstExactBeforePrefix) {
  open_session(with_instruments({
      {.symbol = "AAPL", .description = "Apple"},
      {.symbol = "AA", .description = "Alcoa"},
      {.symbol = "msft"},  // stored in small letters
      {.description = "no symbol"},
      {.symbol = "STRASSE", .additional_fields = core::TextMap{{"VISION_EASY_TO_BORROW", "true"}}},
  }));
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"aa", R"({"symbol":"AA","description":"Alcoa"})"},
      {"aap", R"({"symbol":"AAPL","description":"Apple"})"},
      {"MSF", R"({"symbol":"msft","description":""})"},  // the prefix pass finds it as stored
      {"msft", R"({"symbol":"msft","description":""})"},
      {"", R"({"symbol":"AAPL","description":"Apple"})"},  // every symbol begins with ""
      {"stra\xc3\x9f", R"({"symbol":"STRASSE","description":"","borrow_status":"ETB"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search(c.query), CommandReply(c.expected));
  }
  // No case reached the back end: every query was answered from the snapshot.
  EXPECT_TRUE(broker->calls().empty());
  // Also without a session: the kept snapshot answers.
  close_session();
  EXPECT_EQ(search("aap"), CommandReply(R"({"symbol":"AAPL","description":"Apple"})"));
}

// An instrument whose symbol is the empty string is an exact match for "", so it beats AAPL even
// though AAPL is listed first and is a prefix match.
TEST_F(SearchSymbol, AnEmptySymbolWinsTheExactPassForAnEmptyQuery) {
  open_session(with_instruments({{.symbol = "AAPL"}, {.symbol = "", .description = "blank"}}));
  EXPECT_EQ(search(""), CommandReply(R"({"symbol":"","description":"blank"})"));
}

// With no match in the snapshot the back end is needed. Without a session the reply is the "Not
// connected" refusal, both before any session and after a session closes with a snapshot that
// lacks the symbol.
TEST_F(SearchSymbol, NoLocalMatchAndNoSessionIsNotConnected) {
  EXPECT_EQ(search("aapl"), refused("Not connected"));
  open_session(with_instruments({{.symbol = "MSFT"}}));
  close_session();
  EXPECT_EQ(search("aapl"), refused("Not connected"));
}

// The query "aapl" misses the MSFT snapshot and is sent upper-cased as "AAPL". A suggestion named
// exactly as the key wins, and otherwise the first one does. Only an empty or failed search goes
// on to get_instrument_info. If that fails too, the reply is null, not a refusal.
TEST_F(SearchSymbol, TheBackEndsSearchThenItsLookUp) {
  using Suggestions = std::vector<core::DxTradeSuggest>;
  struct Case {
    const char* name;
    core::BrokerResult<Suggestions> suggestions;
    core::BrokerResult<core::Instrument> instrument;
    CommandReply expected;
    std::vector<std::string> operations;
  };
  const std::vector<std::string> both{"search_symbol", "get_instrument_info"};
  const Case cases[] = {
      {"the suggestion named as the key wins",
       Suggestions{{.name = "AAPL.B", .description = "class B"},
                   {.name = "AAPL", .description = "Apple"}},
       core::Instrument{},
       CommandReply(R"({"symbol":"AAPL","description":"Apple"})"),
       {"search_symbol"}},
      {"else the first suggestion",
       Suggestions{{.name = "AAPLX"}, {.name = "AAPLY"}},
       core::Instrument{},
       CommandReply(R"({"symbol":"AAPLX","description":""})"),
       {"search_symbol"}},
      {"a suggestion without a name",
       Suggestions{{.description = "nameless"}},
       core::Instrument{},
       CommandReply(R"({"symbol":"","description":"nameless"})"),
       {"search_symbol"}},
      {"no suggestions: the look-up with its borrow status", Suggestions{},
       core::Instrument{.symbol = "AAPL",
                        .description = "Apple",
                        .additional_fields = core::TextMap{{"EASY_TO_BORROW", "false"}}},
       CommandReply(R"({"symbol":"AAPL","description":"Apple","borrow_status":"HTB"})"), both},
      {"a failed search: the look-up, its symbol as it comes", std::unexpected(http_failure()),
       core::Instrument{.symbol = "AAPL.O"},
       CommandReply(R"({"symbol":"AAPL.O","description":""})"), both},
      {"both fail: null, not an error", std::unexpected(http_failure()),
       std::unexpected(http_failure()), CommandReply("null"), both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new broker per case keeps operations() and calls() to this case's calls. It is set before
    // open_session.
    broker = std::make_shared<ScriptedBroker>();
    broker->script([&](ScriptedBroker::Script& s) {
      s.search_symbol = [&](const BrokerCall&) { return c.suggestions; };
      s.get_instrument_info = [&](const BrokerCall&) { return c.instrument; };
    });
    open_session(with_instruments({{.symbol = "MSFT"}}));
    EXPECT_EQ(search("aapl"), c.expected);
    EXPECT_EQ(broker->operations(), c.operations);
    // Whichever operations ran, each one got the upper-cased query as its only argument.
    for (const auto& call : broker->calls())
      EXPECT_EQ(call.args, (std::vector<std::string>{"AAPL"})) << "the key";
  }
}

// The status comes from any attribute key that contains EASY_TO_BORROW, compared case-sensitively.
// The exact value "true" gives "ETB". Any other value, even "True" or an empty one, gives "HTB".
// With no such key, or no attributes at all, there is no status.
TEST(BorrowStatus, FromAttributes) {
  struct Case {
    const char* name;
    std::optional<core::TextMap> attributes;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no attributes", std::nullopt, std::nullopt},
      {"no qualifying key", core::TextMap{{"SHORTABLE", "true"}}, std::nullopt},
      {"the key itself", core::TextMap{{"EASY_TO_BORROW", "true"}}, "ETB"},
      {"a key containing it", core::TextMap{{"VISION_EASY_TO_BORROW", "true"}}, "ETB"},
      {"True with a capital", core::TextMap{{"EASY_TO_BORROW", "True"}}, "HTB"},
      {"an empty value", core::TextMap{{"VELOCITY_EASY_TO_BORROW", ""}}, "HTB"},
      {"case-sensitive key", core::TextMap{{"easy_to_borrow", "true"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(borrow_status_from_attributes(c.attributes), c.expected);
  }
}

class SubscribeQuotes : public CommandTest {};

// Before a session the call is refused. After that, the list goes to the back end as received,
// with duplicates and casing kept, and an empty list is still sent.
TEST_F(SubscribeQuotes, PassesTheListAsReceived) {
  EXPECT_EQ(run("subscribe_quotes", {{"symbols", {"aapl"}}}), refused("Not connected"));
  open_session(core::new_app_state());
  EXPECT_EQ(run("subscribe_quotes", {{"symbols", {"aapl", "MSFT", "aapl"}}}), CommandReply("null"));
  EXPECT_EQ(run("subscribe_quotes", {{"symbols", JsonValue::array()}}), CommandReply("null"));
  EXPECT_EQ(broker->calls(),
            (std::vector<BrokerCall>{{"subscribe_quotes", {"aapl", "MSFT", "aapl"}},
                                     {"subscribe_quotes", {}}}));
  // Scripting after the two successful calls changes only later calls. A failed subscribe becomes
  // a refusal that starts with "Subscribe failed: " followed by the error text.
  broker->script([](ScriptedBroker::Script& s) {
    s.subscribe_quotes = [](const BrokerCall&) -> core::BrokerResult<void> {
      return std::unexpected(http_failure());
    };
  });
  EXPECT_EQ(run("subscribe_quotes", {{"symbols", {"aapl"}}}),
            refused("Subscribe failed: HTTP error: status 500"));
}

}  // namespace
}  // namespace orvantix::app::testing
