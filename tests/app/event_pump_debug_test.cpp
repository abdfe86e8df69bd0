// The pump's diagnostic lines under the debug switch: their three forms and the cut event text.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/event_pump.hpp"
#include "core/diagnostics.hpp"
#include "tests/app/session_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using ::testing::HasSubstr;

// The switch is read once per process, before any test runs.
[[maybe_unused]] const bool kDebugOn = [] {
  // The overwrite flag replaces any inherited value; this initializer runs before any test, and
  // SetUp asserts the switch is on.
  setenv("ORVANTIX_DEBUG", "1", 1);
  return core::debug_enabled();
}();

// The characters (UTF-8 sequences) of a text.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // Only bytes that are not continuation bytes (10xxxxxx) are counted, so "\xC3\xA9" counts as 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The printed lines that start with `prefix`.
std::vector<std::string> lines_with(const std::string& printed, std::string_view prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < printed.size()) {
    std::size_t end = printed.find('\n', start);
    // A last line with no newline runs to the end; then start passes size and the loop stops.
    if (end == std::string::npos) end = printed.size();
    std::string line = printed.substr(start, end - start);
    if (line.starts_with(prefix)) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class PumpDebug : public SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::debug_enabled());
    // A zero drain frame answers each event alone, so each gets its own applied line.
    settings_->burst_drain = 0ms;
    connect_session();
    // The connect's two state-updates are awaited before capture, so their lines fall outside it.
    ASSERT_TRUE(shell_->wait_for("state-update", 2, 5s));
  }
};

TEST_F(PumpDebug, WritesTheAppliedAndEmittingLines) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(stream_.send(core::event::AccountSwitched{"A2"}));
  ASSERT_TRUE(
      stream_.send(core::event::PriceUpdate{core::PriceQuote{.symbol = "AAPL", .bid = 1.5}}));
  ASSERT_TRUE(shell_->wait_for("state-update", 3, 5s));
  // The pause lets the pump finish its writes after the awaited emit.
  std::this_thread::sleep_for(20ms);
  std::string printed = ::testing::internal::GetCapturedStderr();
  auto applied = lines_with(printed, "[gui-ws] event=");
  ASSERT_GE(applied.size(), 2u);
  // The first event switches the account away from A1; the second, a quote, is reported as
  // applied.
  EXPECT_THAT(applied[0], HasSubstr(" account_before=Some(\"A1\") account_after="));
  EXPECT_THAT(applied[1], HasSubstr("applied=true account_before="));
  auto emitting = lines_with(printed, "[gui-ws] emitting state-update: ");
  ASSERT_FALSE(emitting.empty());
  EXPECT_THAT(
      emitting.back(),
      ::testing::MatchesRegex(
          R"(\[gui-ws\] emitting state-update: account=(None|Some\("A[12]"\)) metrics=false positions=0 orders=[01])"));
}

TEST_F(PumpDebug, WithoutSnapshotSaysSoWithAnEmDashAndCutsTheEventAfter200Characters) {
  // With the snapshot cleared, every event is reported as having no state to apply to.
  context_.gui->app_state.set(std::nullopt);
  // A long event of two-byte characters, so a byte cut would split one.
  std::string symbol;
  for (int i = 0; i < 150; ++i) symbol += "\xC3\xA9";  // é
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      stream_.send(core::event::PriceUpdate{core::PriceQuote{.symbol = symbol, .bid = 1.5}}));
  ASSERT_TRUE(stream_.send(core::event::ShortLocateUpdate{core::ShortLocateRequest{.id = "L-1"}}));
  // The locate update is emitted even without a snapshot, so waiting for it shows the price
  // event's line, sent earlier, was written.
  ASSERT_TRUE(shell_->wait_for("short-locate-update", 1, 5s));
  std::this_thread::sleep_for(20ms);
  std::string printed = ::testing::internal::GetCapturedStderr();
  auto lines = lines_with(printed, "[gui-ws] event=");
  ASSERT_GE(lines.size(), 1u);
  const std::string suffix = " \xE2\x80\x94 no state to apply to";
  ASSERT_TRUE(lines[0].ends_with(suffix)) << lines[0];
  // 15 is the length of "[gui-ws] event=", so what remains between prefix and suffix is the event
  // text.
  std::string text = lines[0].substr(15, lines[0].size() - 15 - suffix.size());
  // The full text has 150 é plus the event's other fields, which is more than 200 characters, so a
  // count of exactly 200 shows the cut is made by characters.
  EXPECT_EQ(characters(text), 200u);
  // rfind at position 0 returning 0 means the full debug text starts with the printed text, so the
  // printed text is a prefix of it.
  EXPECT_EQ(
      core::debug_text(core::event::PriceUpdate{core::PriceQuote{.symbol = symbol, .bid = 1.5}})
          .rfind(text, 0),
      0u);
}

}  // namespace
}  // namespace orvantix::app::testing
