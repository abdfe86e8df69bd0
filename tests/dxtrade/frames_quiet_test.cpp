// With the debug switch off the chain gives the same results and writes nothing at all.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics.hpp"
#include "dxtrade/events.hpp"
#include "dxtrade/frames.hpp"
#include "tests/dxtrade/debug_lines.hpp"

namespace orvantix::dxtrade {
namespace {

using testing_support::debug_lines_of;

// Evaluated during static initialization, so the debug switch is already off before any test body
// runs; the assertion ahead of the loop checks that it took.
const bool kDebugLines = testing_support::switch_debug_lines(false);

TEST(QuietChain, SameResultsAndNoLine) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* what;
    std::string frame;
    std::optional<std::string> tracking_id;
    std::size_t messages;
    std::size_t events;
  };
  // Unhandled and failed bodies still count as messages yet give no events, so both the parse
  // paths and the conversion paths that would write lines when debugging are run here with the
  // switch off.
  const Case cases[] = {
      {"handshake", "40|" + id + "|0|X", id, 0, 0},
      {"second id and junk", id + "|" + id + "|12X", id, 0, 0},
      {"bad envelopes", R"({"type":5}|{"body":1}|{"type":"A","type":"B"})", std::nullopt, 0, 0},
      {"unhandled and failed bodies",
       R"(29|{"type":"HEARTBEAT","body":1}32|{"type":"ORDERS","body":{"a":1}}40|{"type":"SHORT_LOCATE_STATUS","body":{}})",
       std::nullopt, 3, 0},
      {"messages that write lines when debugging",
       R"(50|{"type":"ACCOUNT_SWITCHED","body":{"accountId":7}}56|{"type":"USER_SETTINGS","body":{"settings":{"a":"b|c"}}}86|{"type":"RURO_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"7":{"STOCK":"X"}}}})",
       std::nullopt, 3, 3},
  };
  ASSERT_FALSE(core::debug_enabled());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedFrame parsed;
    std::size_t events = 0;
    // The parse and the conversion both run inside the capture, so a line from either one would
    // land in this vector.
    auto lines = debug_lines_of([&] {
      parsed = parse_ws_frames(c.frame);
      // The loop variable is a copy, so moving it into message_to_events leaves parsed.messages
      // whole for the count check below.
      for (auto message : parsed.messages) events += message_to_events(std::move(message)).size();
    });
    EXPECT_EQ(parsed.tracking_id, c.tracking_id);
    EXPECT_EQ(parsed.messages.size(), c.messages);
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
