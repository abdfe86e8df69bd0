// A recorded-style session through the whole chain: frames, messages, events, trading state.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "dxtrade/events.hpp"
#include "dxtrade/frames.hpp"

namespace orvantix::dxtrade {
namespace {

// Reads the recorded session from the test data directory, one frame per line. A missing file
// gives an empty vector, which the size assertion in the test then reports instead of indexing out
// of range.
std::vector<std::string> session_frames() {
  std::ifstream file(ORVANTIX_TEST_DATA_DIR "/dxtrade/session_frames.txt");
  std::vector<std::string> frames;
  for (std::string line; std::getline(file, line);) frames.push_back(line);
  return frames;
}

// What the open's initial sync does with each frame.
std::optional<std::string> apply_frame(core::AppState& state, const std::string& frame) {
  // One frame can carry several messages, and each message can turn into zero or more broker
  // events. The events are applied to the state in arrival order, as the open's initial sync
  // applies them.
  auto parsed = parse_ws_frames(frame);
  for (auto& message : parsed.messages) {
    for (auto& event : message_to_events(std::move(message)))
      core::apply_broker_event(state, std::move(event));
  }
  // Only a frame that carries a tracking id returns one. For any other frame the result is
  // nullopt.
  return parsed.tracking_id;
}

TEST(StreamChain, SessionBuildsTheTradingState) {
  auto frames = session_frames();
  ASSERT_EQ(frames.size(), 8u);
  auto state = core::new_app_state();
  std::optional<std::string> tracking_id;
  // Applies every frame except the last; with eight frames that is indices 0 to 6. The last frame,
  // the account switch, is held back so the state can be checked before and after it.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    // Only a returned id overwrites the remembered one, so a later frame without an id keeps the
    // id from the handshake.
    if (auto id = apply_frame(state, frames[i])) tracking_id = id;
  }
  EXPECT_EQ(tracking_id, "c7e9a3f2-5b1d-4e8a-9f60-2d4b8c1e7a05");

  ASSERT_TRUE(state.current_account);
  EXPECT_EQ(state.current_account->id, "1001");
  ASSERT_EQ(state.accounts.size(), 2u);
  EXPECT_EQ(state.accounts[1].account_code, "DEMO1002");
  // The settings message carries a "|" and non-ASCII text: it is read only when the length
  // prefixes are honoured in UTF-16 units.
  EXPECT_EQ(state.user_settings,
            (std::map<std::string, std::string>{
                {"layout", "grid|compact"}, {"sound", "on"}, {"watchlist", "Müller AG €"}}));
  // The route map is keyed by account id, then by instrument type, and gives the route.
  EXPECT_EQ(state.default_routes, (core::event::RouteMap{{"1001", {{"STOCK", "SMART"}}}}));
  ASSERT_EQ(state.instruments.size(), 2u);

  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->equity, 100250.75);
  EXPECT_EQ(state.metrics->day_closed_pl, -12.5);

  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].symbol, "AAPL");  // filled from the instruments

  ASSERT_EQ(state.orders.size(), 1u);
  const auto& order = state.orders[0];
  EXPECT_EQ(order.account, "1001");
  EXPECT_EQ(order.order_id, "5001");
  EXPECT_EQ(order.instrument, "AAPL");
  EXPECT_EQ(order.side, "SELL");
  EXPECT_EQ(order.tif, "DAY");
  EXPECT_EQ(order.issue_time, "2023-11-14T22:13:20Z");
  EXPECT_EQ(order.transaction_time, "2023-11-14T22:13:25Z");

  EXPECT_EQ(state.prices.at("AAPL"), (core::PriceQuote{.symbol = "AAPL",
                                                       .bid = 189.5,
                                                       .ask = 189.52,
                                                       .last = 189.53,
                                                       .timestamp = 1700000011000}));
  // The session prices only one symbol, so the single entry checked above is the whole map.
  EXPECT_EQ(state.prices.size(), 1u);

  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"LOCA", "LOCB"}));
  ASSERT_EQ(state.short_locate_requests.size(), 1u);
  EXPECT_EQ(state.short_locate_requests[0],
            (core::ShortLocateRequest{
                .id = "77",
                .symbol = "GME",
                .requested_quantity = 500,
                .destination = "LOCA",
                .status = core::ShortLocateStatus::Quoted,
                .quote = core::ShortLocateQuote{300, 0.02, 6.0, "2023-11-14T22:14:40Z"},
                .created_at = "2023-11-14T22:13:40Z"}));

  // The server reports the switch with a numeric id; it still names the account.
  apply_frame(state, frames.back());
  ASSERT_TRUE(state.current_account);
  EXPECT_EQ(state.current_account->id, "1002");
  // After the switch everything tied to the previous account is gone: the metrics are unset and
  // the positions, orders and locate requests are empty.
  EXPECT_FALSE(state.metrics);
  EXPECT_TRUE(state.positions.empty());
  EXPECT_TRUE(state.orders.empty());
  EXPECT_TRUE(state.short_locate_requests.empty());
}

}  // namespace
}  // namespace orvantix::dxtrade
