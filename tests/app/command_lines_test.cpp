// The commands' diagnostic lines: which are printed only under the debug switch and which
// always. The switch is fixed per process, so each run is a child of this program.
#include <gtest/gtest.h>

#include "core/debug_text.hpp"
#include "tests/app/command_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace orvantix::app::testing {
namespace {

namespace test_child = core::test_child;
using core::debug_arg;
using core::JsonValue;

// The extra fields that the scripted instrument lookup returns. The debug test formats them with
// debug_arg to build its expected line instead of spelling the text out.
const core::TextMap kAttributes{{"EASY_TO_BORROW", "true"}};

// Two local instruments make every search say `in 2 local instruments`. The long AAPL position of
// 100 is what the second order, a SELL, is logged as CLOSING against, with instrument 101.
core::AppState lines_state() {
  core::AppState state = core::new_app_state();
  state.accounts = {{.id = "ACC-1", .paper_money = true}, {.id = "ACC-2", .paper_money = true}};
  state.current_account = state.accounts[0];
  state.instruments = {{.id = "101", .symbol = "AAPL"}, {.id = "202", .symbol = "MSFT"}};
  state.positions = {{.quantity = 100, .symbol = "AAPL"}};
  return state;
}

// The commands a trader's session runs through, each path that prints once.
void play_commands() {
  // There is no config and no session broker yet, so the first place_order runs with nothing
  // behind it.
  auto gui = std::make_shared<GuiState>(std::nullopt);
  auto broker = std::make_shared<ScriptedBroker>();
  CommandContext context{.gui = gui,
                         .shell = std::make_shared<RecordingShell>(),
                         .credentials = std::make_shared<core::MemoryCredentialStore>()};
  // Builds a scripted broker answer that fails with an HTTP error carrying `text`. The pointer is
  // captured, so it must outlive the lambda, which the string literals passed here do.
  auto fail_with = [](const char* text) {
    return [text](const BrokerCall&) -> core::BrokerResult<std::string> {
      return std::unexpected(core::BrokerError::http(text));
    };
  };

  // Runs before any snapshot or broker exists, so the debug lines show instrument_id and
  // position_effect as None, and no success or failure line follows.
  invoke(context, "place_order",
         {{"symbol", "aapl"},
          {"side", "BUY"},
          {"orderType", "MARKET"},
          {"quantity", 1},
          {"price", nullptr},
          {"tif", "DAY"}});
  // The snapshot and broker are set only now, so the next order can resolve aapl to instrument 101
  // and see the long position.
  gui->app_state.set(lines_state());
  gui->session.broker.set(broker);
  // Logged with the lower-case symbol as sent and price Some(12.5). It is followed by `success:
  // placed` from the broker's unscripted answer.
  invoke(context, "place_order",
         {{"symbol", "aapl"},
          {"side", "SELL"},
          {"orderType", "LIMIT"},
          {"quantity", 500},
          {"price", 12.5},
          {"tif", "GTC"}});
  // Both failures are set before the third order; that order's failure is the only line printed
  // without the debug switch.
  broker->script([&](ScriptedBroker::Script& s) {
    s.place_order = fail_with("Order not sent: no account is active");
    s.cancel_order = fail_with("cancel refused");
  });
  invoke(context, "place_order",
         {{"symbol", "AAPL"},
          {"side", "BUY"},
          {"orderType", "MARKET"},
          {"quantity", 2},
          {"tif", "DAY"}});
  // A full close under the failing place_order script still prints no tagged line. Any new print
  // on the close or cancel paths would break both expected lists.
  invoke(context, "close_symbol_position",
         {{"symbol", "AAPL"}, {"fraction", 1.0}});            // prints nothing
  invoke(context, "cancel_order", {{"orderChainId", "C1"}});  // prints nothing

  // The query is upper-cased before the local lookup, as `'AAP'` in the expected lines shows, and
  // it matches AAPL locally, so REST is not tried.
  invoke(context, "search_symbol", {{"query", "aap"}});
  // Both REST lookups fail, so the zz search walks the whole fallback: the local miss, the suggest
  // failure, then the info failure.
  broker->script([&](ScriptedBroker::Script& s) {
    s.search_symbol =
        [](const BrokerCall&) -> core::BrokerResult<std::vector<core::DxTradeSuggest>> {
      return std::unexpected(core::BrokerError::http("status 500"));
    };
    s.get_instrument_info = [](const BrokerCall&) -> core::BrokerResult<core::Instrument> {
      return std::unexpected(core::BrokerError::http("status 404"));
    };
  });
  invoke(context, "search_symbol", {{"query", "zz"}});
  broker->script([&](ScriptedBroker::Script& s) {
    // Suggest finds nothing, and the info lookup echoes the queried symbol with kAttributes, so
    // the qq search ends in the `instruments/info found` line.
    s.search_symbol = [](const BrokerCall&) { return std::vector<core::DxTradeSuggest>{}; };
    s.get_instrument_info = [](const BrokerCall& call) {
      return core::Instrument{.symbol = call.args[0], .additional_fields = kAttributes};
    };
  });
  invoke(context, "search_symbol", {{"query", "qq"}});
  // Suggest now finds a name, so the aaplz search stops at suggest, and the info lookup is never
  // logged for it.
  broker->script([&](ScriptedBroker::Script& s) {
    s.search_symbol = [](const BrokerCall&) {
      return std::vector<core::DxTradeSuggest>{{.name = "AAPLX"}};
    };
  });
  invoke(context, "search_symbol", {{"query", "aaplz"}});

  // ACC-2 is a paper account in lines_state, and the unscripted switch succeeds, so all four
  // switch lines including the connection-status one appear.
  invoke(context, "switch_account", {{"accountId", "ACC-2"}});
  // The next switch fails with a config error; that failure is printed only under the debug
  // switch.
  broker->script([&](ScriptedBroker::Script& s) {
    s.switch_account = [](const BrokerCall&) -> core::BrokerResult<void> {
      return std::unexpected(core::BrokerError::config("nope"));
    };
  });
  invoke(context, "switch_account", {{"accountId", "ACC-1"}});
}

// Calling play during static initialisation ties the role name `commands`, which both tests pass
// to test_child::run, to play_commands. The bool itself is never read.
[[maybe_unused]] const bool kPlayedRole = test_child::play("commands", play_commands);

// The lines of the command layer's own tags, in order.
std::vector<std::string> command_lines(const std::string& err) {
  std::vector<std::string> lines;
  // Keeps only this layer's three tags, in their original order, so any other output of the child
  // does not affect the comparison.
  for (const auto& line : test_child::lines_of(err)) {
    if (line.starts_with("[order]") || line.starts_with("[search]") ||
        line.starts_with("[gui-switch]")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Without the debug switch only the order failure is printed. The search and switch failures are
// absent, so they count as debug output.
TEST(CommandLines, OnlyTheOrderFailureIsPrintedWithoutTheDebugSwitch) {
  // std::nullopt starts the child with the debug switch unset. The exit code is asserted first so
  // that a crashed child shows its stderr.
  auto child = test_child::run("commands", std::nullopt);
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(command_lines(child.err),
            (std::vector<std::string>{
                "[order] FAILED: HTTP error: Order not sent: no account is active"}));
}

TEST(CommandLines, UnderTheDebugSwitch) {
  // "1" turns the debug switch on in the child process.
  auto child = test_child::run("commands", "1");
  ASSERT_EQ(child.exit_code, 0) << child.err;
  // Formatted the same way the child formats it, so this expected line follows any change to
  // debug_arg.
  const std::string attributes = fmt::format("{}", debug_arg(std::optional(kAttributes)));
  // The full sequence in order. Each scripted change in play_commands selects one branch, and the
  // first order's missing success line marks the run without a broker.
  EXPECT_EQ(
      command_lines(child.err),
      (std::vector<std::string>{
          "[order] place_order: symbol=aapl side=BUY type=MARKET qty=1 price=None tif=DAY",
          "[order] instrument_id=None position_effect=None",
          "[order] place_order: symbol=aapl side=SELL type=LIMIT qty=500 price=Some(12.5) tif=GTC",
          "[order] instrument_id=Some(\"101\") position_effect=Some(\"CLOSING\")",
          "[order] success: placed",
          "[order] place_order: symbol=AAPL side=BUY type=MARKET qty=2 price=None tif=DAY",
          "[order] instrument_id=Some(\"101\") position_effect=None",
          "[order] FAILED: HTTP error: Order not sent: no account is active",
          "[search] looking for 'AAP' in 2 local instruments",
          "[search] found locally: Some(\"AAPL\") additionalFields=None",
          "[search] looking for 'ZZ' in 2 local instruments",
          "[search] not found locally, falling back to REST",
          "[search] /api/suggest failed: HTTP error: status 500, trying /api/instruments/info",
          "[search] REST get_instrument_info failed: HTTP error: status 404",
          "[search] looking for 'QQ' in 2 local instruments",
          "[search] not found locally, falling back to REST",
          "[search] /api/suggest returned empty for 'QQ'",
          "[search] REST instruments/info found: Some(\"QQ\") additionalFields=" + attributes,
          "[search] looking for 'AAPLZ' in 2 local instruments",
          "[search] not found locally, falling back to REST",
          "[search] /api/suggest found: Some(\"AAPLX\")",
          "[gui-switch] switch_account called: target=ACC-2",
          "[gui-switch] calling handle.switch_account...",
          "[gui-switch] switch succeeded",
          "[gui-switch] emitting connection-status for account=ACC-2",
          "[gui-switch] switch_account called: target=ACC-1",
          "[gui-switch] calling handle.switch_account...",
          "[gui-switch] switch failed: config error: nope",
      }));
}

}  // namespace
}  // namespace orvantix::app::testing
