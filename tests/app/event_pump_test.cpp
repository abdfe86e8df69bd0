// The event pump: what each kind of event does, the stop checks, and the burst rule.
#include "app/event_pump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "tests/app/session_fixture.hpp"

namespace orvantix::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

core::BrokerEvent quote_event(std::string symbol, double bid) {
  return core::event::PriceUpdate{core::PriceQuote{.symbol = std::move(symbol), .bid = bid}};
}

// An update's first order id: "none" for an empty list, "-" for an update that carries none.
std::string first_order_id(const nlohmann::json& update) {
  const auto& state = update.at("state");
  if (!state.contains("orders")) return "-";
  if (state["orders"].empty()) return "none";
  return state["orders"][0]["orderId"].get<std::string>();
}

class Pump : public SessionFixture {
 protected:
  // A connected session whose connect events are cleared away, so only the pump's remain.
  void SetUp() override {
    // Each event answered on its own, so a test sees what one event leads to; the burst
    // and pacing tests set their own frames.
    settings_->burst_drain = 0ms;
    settings_->page_frame = 0ms;
    connect_session();
    ASSERT_TRUE(shell_->wait_for("state-update", 2, 5s));
    shell_->clear();
    journal_.messages();  // the connect's batch is read, so only the pump's are new
    before_ = journal_.messages().size();
  }

  // Sends the events and a closing marker quote, and waits until the marker's state-update.
  void send_and_settle(std::vector<core::BrokerEvent> events) {
    for (auto& event : events) ASSERT_TRUE(stream_.send(std::move(event)));
    ASSERT_TRUE(stream_.send(quote_event("MARK", 1)));
    ASSERT_TRUE(shell_->wait_for(
        "state-update",
        [](const EmittedEvent& e) { return e.json()["state"]["prices"].contains("MARK"); }, 5s));
  }

  std::vector<OrderLogBatch> new_batches() {
    std::vector<OrderLogBatch> batches;
    auto messages = journal_.messages();
    for (std::size_t i = before_; i < messages.size(); ++i) {
      if (auto* batch = std::get_if<OrderLogBatch>(&messages[i])) batches.push_back(*batch);
    }
    return batches;
  }

  std::size_t before_ = 0;
};

// What one event leads to on the page, before the marker's own state-update.
struct EventCase {
  std::string name;
  core::BrokerEvent event;
  std::vector<std::string> page_events;
};

class PumpEvents : public Pump, public ::testing::WithParamInterface<EventCase> {};

TEST_P(PumpEvents, EmitWhatTheEventCalls) {
  send_and_settle({GetParam().event});
  auto names = shell_->names();
  ASSERT_FALSE(names.empty());
  names.pop_back();  // the marker's state-update
  EXPECT_THAT(names, ElementsAreArray(GetParam().page_events));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PumpEvents,
    ::testing::Values(
        EventCase{"Heartbeat", core::event::Heartbeat{}, {}},
        EventCase{"UserSettings", core::event::UserSettings{{{"k", "v"}}}, {}},
        EventCase{"DefaultRoutes", core::event::DefaultRoutes{{{"A1", {{"STOCK", "ARCA"}}}}}, {}},
        EventCase{"Destinations",
                  core::event::ShortLocateDestinations{{"LOCA", "LOCB"}},
                  {"short-locate-destinations"}},
        EventCase{"LocateUpdate",
                  core::event::ShortLocateUpdate{core::ShortLocateRequest{.id = "L-9"}},
                  {"short-locate-update", "state-update"}},
        EventCase{"Quote", quote_event("AAPL", 2), {"state-update"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Pump, ShortLocatePayloadsAreTheRequestAndTheList) {
  send_and_settle(
      {core::event::ShortLocateDestinations{{"LOCA", "LOCB"}},
       core::event::ShortLocateUpdate{core::ShortLocateRequest{.id = "L-9", .symbol = "GME"}}});
  EXPECT_EQ(shell_->events("short-locate-destinations")[0].payload, R"(["LOCA","LOCB"])");
  auto request = shell_->events("short-locate-update")[0].json();
  EXPECT_EQ(request["id"], "L-9");
  EXPECT_EQ(request["symbol"], "GME");
  EXPECT_TRUE(request["quote"].is_null());
  EXPECT_EQ(context_.gui->app_state.get()->short_locate_destinations,
            (std::vector<std::string>{"LOCA", "LOCB"}));
}

TEST_F(Pump, EveryOrdersEventGoesToTheJournalButAnEmptyOne) {
  send_and_settle({core::event::Orders{"OTHER", {core::Order{.order_id = "X-1"}}},
                   core::event::Orders{"A1", {}},
                   core::event::Orders{"A1", {core::Order{.order_id = "A-1"}}}});
  auto batches = new_batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].account_id, "OTHER");
  EXPECT_EQ(batches[1].account_id, "A1");
  EXPECT_EQ(batches[1].orders[0].order_id, "A-1");
}

TEST_F(Pump, WithoutSnapshotEventsAreJournaledAndLocatesEmittedButNothingApplied) {
  context_.gui->app_state.set(std::nullopt);
  ASSERT_TRUE(stream_.send(core::event::Orders{"A1", {core::Order{.order_id = "A-1"}}}));
  ASSERT_TRUE(stream_.send(core::event::ShortLocateUpdate{core::ShortLocateRequest{.id = "L-1"}}));
  ASSERT_TRUE(shell_->wait_for("short-locate-update", 1, 5s));
  ASSERT_TRUE(eventually([&] { return new_batches().size() == 1; }));
  EXPECT_THAT(shell_->events("state-update"), IsEmpty());
  EXPECT_FALSE(context_.gui->app_state.get().has_value());
}

TEST_F(Pump, AnEventAfterTheStopIsDroppedAndThePumpEnds) {
  // The pump is held in its apply, so the stop lands between two events.
  auto held = std::make_unique<Guarded<std::optional<core::AppState>>::Locked>(
      context_.gui->app_state.lock());
  ASSERT_TRUE(stream_.send(quote_event("FIRST", 1)));
  std::this_thread::sleep_for(20ms);
  context_.gui->session.stop_requested.set(true);
  stream_.send(core::event::Orders{"A1", {core::Order{.order_id = "LATE"}}});
  stream_.send(core::event::ShortLocateUpdate{core::ShortLocateRequest{.id = "LATE"}});
  held.reset();
  ASSERT_TRUE(eventually([&] { return stream_.receiver_gone(); }));
  EXPECT_THAT(shell_->events("short-locate-update"), IsEmpty());
  EXPECT_THAT(new_batches(), IsEmpty());
  // A stop asked is no lost connection.
  EXPECT_THAT(shell_->events("connection-status"), IsEmpty());
}

TEST_F(Pump, AStopIsSeenAtTheNextTimeout) {
  context_.gui->session.stop_requested.set(true);
  ASSERT_TRUE(eventually([&] { return stream_.receiver_gone(); }));
  EXPECT_THAT(shell_->events(), IsEmpty());
}

// Events already waiting are applied one by one, in order. The page builds its order history
// from the lists it is sent, so each order list of the burst is sent as soon as it is applied;
// the prices in between share those updates, and the rest of the burst has one more.
TEST_F(Pump, ABurstIsAppliedWholeAndEveryOrderListReachesThePage) {
  settings_->burst_drain = 10s;  // no frame limit: every waiting event joins the burst
  constexpr int kEvents = 300;
  {
    // Held, so the events pile up behind the first one while the pump waits to apply it.
    auto held = context_.gui->app_state.lock();
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_TRUE(stream_.send(quote_event("S" + std::to_string(i), i)));
      if (i % 50 == 0) {
        ASSERT_TRUE(
            stream_.send(core::event::Orders{"A1", {core::Order{.order_id = std::to_string(i)}}}));
      }
    }
    ASSERT_TRUE(
        stream_.send(core::event::ShortLocateUpdate{core::ShortLocateRequest{.id = "L-1"}}));
  }
  ASSERT_TRUE(shell_->wait_for(
      "state-update",
      [](const EmittedEvent& e) { return e.json()["state"]["short_locate_requests"].size() == 1; },
      5s));
  std::this_thread::sleep_for(20ms);

  auto updates = shell_->events("state-update");
  std::vector<std::string> lists;
  std::vector<Delivery> marks;
  for (const auto& update : updates) {
    lists.push_back(first_order_id(update.json()));
    marks.push_back(update.delivery);
  }
  EXPECT_THAT(lists, ElementsAre("0", "50", "100", "150", "200", "250", "-"));
  // The last one brings the locate request, a list, so it too must arrive.
  EXPECT_THAT(marks,
              ElementsAre(Delivery::Always, Delivery::Always, Delivery::Always, Delivery::Always,
                          Delivery::Always, Delivery::Always, Delivery::Always));
  // Each list's update shows the prices applied up to that list.
  EXPECT_EQ(updates[1].json()["state"]["prices"].size(), 51u);
  auto state = updates.back().json()["state"];
  EXPECT_EQ(state["prices"].size(), static_cast<std::size_t>(kEvents));
  // Each event's own steps still ran, in order.
  std::vector<std::string> journaled;
  for (const auto& batch : new_batches()) journaled.push_back(*batch.orders[0].order_id);
  EXPECT_THAT(journaled, ElementsAre("0", "50", "100", "150", "200", "250"));
  EXPECT_EQ(shell_->events("short-locate-update").size(), 1u);
  // The last update carries what changed after the last list.
  EXPECT_EQ(state["short_locate_requests"].size(), 1u);
}

// What a burst's updates carry (each followed by a price that closes the burst), and which of
// them may give way to a newer one on the way to the page: only one that carries no order list
// the page was not yet sent.
struct BurstCase {
  std::string name;
  std::vector<core::BrokerEvent> events;
  std::vector<std::pair<std::string, Delivery>> updates;  // first_order_id, mark
};

void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.name; }

class PumpBursts : public Pump, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(PumpBursts, MarkOnlyUpdatesWithoutANewOrderListReplaceable) {
  settings_->burst_drain = 10s;
  {
    auto held = context_.gui->app_state.lock();
    for (const auto& event : GetParam().events) ASSERT_TRUE(stream_.send(event));
    ASSERT_TRUE(stream_.send(quote_event("MARK", 1)));
  }
  ASSERT_TRUE(shell_->wait_for(
      "state-update",
      [](const EmittedEvent& e) { return e.json()["state"]["prices"].contains("MARK"); }, 5s));
  std::vector<std::pair<std::string, Delivery>> updates;
  for (const auto& update : shell_->events("state-update")) {
    updates.emplace_back(first_order_id(update.json()), update.delivery);
  }
  EXPECT_EQ(updates, GetParam().updates);
}

core::BrokerEvent orders_event(std::string id, std::string status) {
  return core::event::Orders{"A1",
                             {core::Order{.order_id = std::move(id), .status = std::move(status)}}};
}

INSTANTIATE_TEST_SUITE_P(
    Marks, PumpBursts,
    ::testing::Values(
        BurstCase{"Prices",
                  {quote_event("AAPL", 1), quote_event("MSFT", 2)},
                  {{"-", Delivery::Replaceable}}},
        BurstCase{"OneList",
                  {quote_event("AAPL", 1), orders_event("A", "FILLED")},
                  {{"A", Delivery::Always}, {"-", Delivery::Replaceable}}},
        // A fill, then another order's update, within one frame (one order per event).
        BurstCase{
            "TwoLists",
            {orders_event("A", "FILLED"), quote_event("AAPL", 1), orders_event("B", "WORKING")},
            {{"A", Delivery::Always}, {"B", Delivery::Always}, {"-", Delivery::Replaceable}}},
        // Another account's list changes nothing and holds nothing back.
        BurstCase{
            "OtherAccount",
            {core::event::Orders{"OTHER", {core::Order{.order_id = "X"}}}, quote_event("AAPL", 1)},
            {{"-", Delivery::Replaceable}}}),
    [](const auto& info) { return info.param.name; });

// A flood of quotes and figures reaches the page once a frame, with the newest values, while
// every order list goes out at once and in order, the journal sees every batch, and a command
// is answered whatever the frame. The frames follow the test's own clock, which moves only
// when the test moves it; short-locate destinations, which the page is sent at once, mark how
// far the pump has come.
TEST_F(Pump, AQuoteFloodIsDrawnOnceAFrameWhileEveryOrderListGoesOutAtOnce) {
  // The clock belongs to the settings, not to this body's stack: the session's pump may still
  // look at it after the body has returned, while the fixture stops it.
  auto clock_ms = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& now_ms = *clock_ms;
  settings_->steady_now = [clock_ms] {
    return std::chrono::steady_clock::time_point{} + 1000h + clock_ms->load() * 1ms;
  };
  settings_->page_frame = 16ms;
  auto quote = [](double bid) { return quote_event("AAPL", bid); };
  int markers = 0;
  auto mark = [&] {
    ASSERT_TRUE(
        stream_.send(core::event::ShortLocateDestinations{{"M" + std::to_string(++markers)}}));
    ASSERT_TRUE(shell_->wait_for("short-locate-destinations", markers, 5s));
  };
  // What reached the page since the last look: "orders <first id>" for an update with an order
  // list, "figures <bid> <equity>" for one of prices and figures, the marker for a marker.
  std::size_t seen = 0;
  auto page_since = [&] {
    std::vector<std::string> out;
    const auto events = shell_->events();
    for (; seen < events.size(); ++seen) {
      const EmittedEvent& event = events[seen];
      if (event.name != "state-update") {
        out.push_back(event.name == "short-locate-destinations" ? event.json()[0].get<std::string>()
                                                                : event.name);
        continue;
      }
      const auto state = event.json()["state"];
      if (state.contains("orders")) {
        out.push_back("orders " + first_order_id(event.json()) +
                      (event.delivery == Delivery::Always ? "" : " replaceable"));
        continue;
      }
      out.push_back(
          fmt::format("figures {} {}{}", state["prices"]["AAPL"]["bid"].get<double>(),
                      state.contains("metrics") ? state["metrics"]["equity"].get<double>() : -1.0,
                      event.delivery == Delivery::Replaceable ? "" : " always"));
    }
    return out;
  };

  ASSERT_TRUE(stream_.send(quote(1)));
  ASSERT_NO_FATAL_FAILURE(mark());
  EXPECT_THAT(page_since(), ElementsAre("figures 1 -1", "M1"))
      << "the first quote of a quiet market goes at once";

  // The clock stands still: a frame that never ends. The quotes and figures wait; each order
  // list goes out at once, with the prices and figures applied before it.
  for (int k = 2; k <= 120; ++k) {
    ASSERT_TRUE(stream_.send(quote(k)));
    if (k % 25 == 0) {
      ASSERT_TRUE(stream_.send(core::event::AccountMetrics{"A1", {.equity = double(k)}}));
    }
    if (k % 40 == 0) {
      ASSERT_TRUE(stream_.send(orders_event(std::to_string(k), "WORKING")));
    }
  }
  ASSERT_TRUE(stream_.send(quote(121)));
  ASSERT_TRUE(stream_.send(core::event::AccountMetrics{"A1", {.equity = 121}}));
  ASSERT_NO_FATAL_FAILURE(mark());
  EXPECT_THAT(page_since(), ElementsAre("orders 40", "orders 80", "orders 120", "M2"));
  const auto updates = shell_->events("state-update");
  EXPECT_EQ(updates[updates.size() - 3].json()["state"]["prices"]["AAPL"]["bid"], 40);
  EXPECT_EQ(updates.back().json()["state"]["prices"]["AAPL"]["bid"], 120);
  EXPECT_EQ(updates.back().json()["state"]["metrics"]["equity"], 100);
  std::vector<std::string> journaled;
  for (const auto& batch : new_batches()) journaled.push_back(*batch.orders[0].order_id);
  EXPECT_THAT(journaled, ElementsAre("40", "80", "120"));
  // A trader's command is answered, and its update sent, while the frame holds the quotes back.
  ASSERT_EQ(call("refresh"), CommandReply("null"));
  EXPECT_THAT(page_since(), ElementsAre("orders none"))
      << "the refresh's whole state, with the broker's empty list";

  // The frame ends: the newest quote and figures go out with the next event.
  auto wait_for_bid = [&](double bid) {
    return shell_->wait_for(
        "state-update",
        [&](const EmittedEvent& e) {
          const auto state = e.json()["state"];
          return !state.contains("orders") && state["prices"]["AAPL"]["bid"] == bid;
        },
        5s);
  };
  now_ms = 16;
  ASSERT_NO_FATAL_FAILURE(mark());
  ASSERT_TRUE(wait_for_bid(121));
  EXPECT_THAT(page_since(), ElementsAre("M3", "figures 121 121"));

  // Within the next frame a quote waits; when the frame ends it goes out by itself.
  ASSERT_TRUE(stream_.send(quote(122)));
  now_ms = 31;
  ASSERT_NO_FATAL_FAILURE(mark());
  EXPECT_THAT(page_since(), ElementsAre("M4"));
  now_ms = 32;
  ASSERT_TRUE(wait_for_bid(122));
  EXPECT_THAT(page_since(), ElementsAre("figures 122 121"))
      << "the figures ride along until an order list";
}

// The window's outbox drops each update marked Replaceable that a newer one follows. Whether it
// drops none or all of them, the page ends with the last state, and an update carries only the
// keys that changed since the last update that could not be dropped.
TEST_F(Pump, ThePageEndsWithTheLastStateWhicheverUpdatesGiveWay) {
  settings_->burst_drain = 10s;
  ASSERT_EQ(call("refresh"), CommandReply("null"));  // a whole state for the page to start from
  const std::vector<std::vector<core::BrokerEvent>> bursts = {
      {quote_event("AAPL", 1), core::event::AccountMetrics{"A1", {.equity = 1}}},
      {core::event::Positions{"A1",
                              {core::Position{.uid = "P1", .quantity = 3, .symbol = "AAPL"}}}},
      {orders_event("A", "WORKING"), core::event::AccountMetrics{"A1", {.equity = 2}}},
      {quote_event("AAPL", 2)},
      {core::event::Instruments{{core::Instrument{.id = "9", .symbol = "MSFT"}}},
       core::event::ShortLocateUpdate{core::ShortLocateRequest{.id = "L-1"}}},
      {quote_event("AAPL", 3)},
  };
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    const std::string marker = "M" + std::to_string(i);
    {
      auto held = context_.gui->app_state.lock();  // the burst waits whole in the channel
      for (const auto& event : bursts[i]) ASSERT_TRUE(stream_.send(event));
      ASSERT_TRUE(stream_.send(quote_event(marker, 1)));
    }
    ASSERT_TRUE(shell_->wait_for(
        "state-update",
        [&](const EmittedEvent& e) { return e.json()["state"]["prices"].contains(marker); }, 5s));
  }

  const auto updates = state_updates();
  const auto last = nlohmann::json::parse(core::to_json(*context_.gui->app_state.get()));
  EXPECT_EQ(page_state(updates), last) << "every update delivered";
  std::vector<EmittedEvent> kept;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (updates[i].delivery == Delivery::Always || i + 1 == updates.size())
      kept.push_back(updates[i]);
  }
  EXPECT_LT(kept.size(), updates.size());
  EXPECT_EQ(page_state(kept), last) << "every update that may give way dropped";
  // The figures changed after the last order list ride along until a list must arrive.
  std::vector<std::string> carried;
  for (const auto& update : updates) {
    const auto payload = update.json();
    std::string keys;
    for (const auto& [key, value] : payload["state"].items()) keys += key + " ";
    carried.push_back(keys);
  }
  EXPECT_EQ(carried[carried.size() - 3], "metrics prices ") << ::testing::PrintToString(carried);
  EXPECT_EQ(carried.back(), "prices ") << ::testing::PrintToString(carried);
  EXPECT_EQ(updates[updates.size() - 2].delivery, Delivery::Always)
      << "the burst that brought instruments";
}

// The page tells an update from the start-up read by number, whichever reaches it first.
TEST_F(Pump, TheStartUpReadIsNumberedAfterTheUpdatesBeforeItAndBeforeThoseAfter) {
  ASSERT_TRUE(stream_.send(quote_event("A", 1)));
  ASSERT_TRUE(shell_->wait_for("state-update", 1, 5s));
  const auto read = nlohmann::json::parse(call("get_state").value());
  ASSERT_TRUE(stream_.send(quote_event("B", 1)));
  ASSERT_TRUE(shell_->wait_for("state-update", 2, 5s));
  const auto updates = state_updates();
  EXPECT_LT(updates[0].json()["seq"], read["seq"]);
  EXPECT_GT(updates[1].json()["seq"], read["seq"]);
}

TEST_F(Pump, ABurstStopsDrainingAfterItsFrame) {
  settings_->burst_drain = 0ms;  // the frame is over at once: each event is answered alone
  {
    auto held = context_.gui->app_state.lock();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream_.send(quote_event("S" + std::to_string(i), i)));
  }
  ASSERT_TRUE(shell_->wait_for("state-update", 5, 5s));
  EXPECT_EQ(shell_->events("state-update").size(), 5u);
}

TEST_F(Pump, ALoneEventIsAnsweredAtOnce) {
  settings_->burst_drain = 10s;  // a long frame must not delay an event with nothing behind it
  ASSERT_TRUE(stream_.send(quote_event("ONE", 1)));
  ASSERT_TRUE(shell_->wait_for("state-update", 1, 2s));
}

TEST_F(Pump, PrintsNothingWithoutTheDebugSwitch) {
  ::testing::internal::CaptureStderr();
  send_and_settle({quote_event("AAPL", 1), core::event::Heartbeat{}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace orvantix::app::testing
