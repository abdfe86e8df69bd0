// The stream reader against the scripted stream: events in order, heartbeats, its endings.
#include "dxtrade/stream_reader.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dxtrade/refused_frames.hpp"
#include "tests/dxtrade/stream_frames.hpp"
#include "tests/fakes/dxtrade_stream.hpp"

namespace orvantix::dxtrade {
namespace {

using namespace std::chrono_literals;
using namespace test_frames;
using core::BrokerEvent;
using fakes::StreamClientFrame;
using fakes::StreamStep;
using ::testing::IsEmpty;

constexpr auto kReadTimeout = 80ms;
// Well below the read time-out, so that a reader that took each look for a quiet spell would
// send several heartbeats per time-out.
constexpr auto kReceiverCheck = 20ms;

// Everything the channel yields until every sender is gone (or `limit` passes).
std::vector<BrokerEvent> drain(core::EventReceiver& events, std::chrono::milliseconds limit = 3s) {
  std::vector<BrokerEvent> received;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto next = events.recv_timeout(50ms);
    if (std::holds_alternative<core::RecvDisconnected>(next)) return received;
    if (auto* event = std::get_if<BrokerEvent>(&next)) received.push_back(std::move(*event));
  }
  ADD_FAILURE() << "the reader did not end";
  return received;
}

bool is_heartbeat(const BrokerEvent& event) {
  return std::holds_alternative<core::event::Heartbeat>(event);
}

class StreamReaderTest : public ::testing::Test {
 protected:
  // A started stream on a connection that plays `steps`.
  core::StartedStream start(std::vector<StreamStep> steps) {
    return start_with({std::move(steps)});
  }

  core::StartedStream start_with(fakes::StreamScript script,
                                 const WsClientSettings& settings = {}) {
    return start_reading(std::move(script), reader_options(), settings);
  }

  core::StartedStream start_reading(fakes::StreamScript script, StreamReaderOptions options,
                                    const WsClientSettings& settings = {}) {
    stream_.add_script(std::move(script));
    auto connection = WsConnection::connect(
        "ws://127.0.0.1:" + std::to_string(listener_.port()) + "/client/connector?" +
            fakes::connector_query(),
        std::vector<WsHeader>{{"Cookie", ""}, {"Origin", listener_.base_url()}}, settings);
    if (!connection) {
      ADD_FAILURE() << connection.error().text;
      throw std::runtime_error(connection.error().text);
    }
    // The starter is what the open hands out; invoking it starts the reader.
    auto started = make_stream_starter(std::move(*connection), std::move(options))();
    if (!started) throw std::runtime_error(started.error().display());
    readers_.push_back(std::move(started->thread));
    return std::move(*started);
  }

  StreamReaderOptions reader_options() {
    return {.heartbeat_after = kReadTimeout,
            .receiver_check = kReceiverCheck,
            .stop = stop_.get_token()};
  }

  // The reader's last act on the stream: one close frame without a code, after the
  // `frames_before` the client had sent, and the connection's end.
  void expect_closed_by_reader(std::size_t frames_before) {
    ASSERT_TRUE(stream_.wait_for_client_frames(frames_before + 1, 5s));
    auto frames = stream_.client_frames();
    ASSERT_EQ(frames.size(), frames_before + 1);
    EXPECT_EQ(frames.back().kind, StreamClientFrame::Kind::Close);
    EXPECT_EQ(frames.back().close_code, std::nullopt);
    EXPECT_TRUE(stream_.wait_for_open_connections(0, 5s));
  }

  ~StreamReaderTest() override {
    // Every reader ends once its connection is gone.
    stream_.drop_all();
    for (auto& reader : readers_) reader.join();
  }

  std::stop_source stop_;  // what the session's disconnect asks
  fakes::DxtradeStream stream_;
  fakes::StreamListener listener_{stream_};
  std::vector<core::StreamThread> readers_;
};

TEST_F(StreamReaderTest, FramesBecomeEventsInOrderAndACloseEndsTheReader) {
  auto started =
      start({StreamStep::text(fakes::handshake_frame(kTrackingA)),
             StreamStep::text(frame(quotes({"AAA", "BBB", "CCC"}))),
             StreamStep::text(fakes::burst_frame({accounts({"A1"}, {{"A1"}}), quote("DDD", 4)})),
             StreamStep::close()});
  std::vector<BrokerEvent> events = drain(started.events);
  std::erase_if(events, is_heartbeat);  // a slow run may see one between frames
  std::vector<std::string> order;
  for (const auto& event : events) {
    if (auto* price = std::get_if<core::event::PriceUpdate>(&event))
      order.push_back(price->quote.symbol);
    if (std::holds_alternative<core::event::Accounts>(event)) order.push_back("accounts");
  }
  // The tracking id part gives no event.
  EXPECT_THAT(order, ::testing::ElementsAre("AAA", "BBB", "CCC", "accounts", "DDD"));
}

TEST_F(StreamReaderTest, SilenceGivesOneHeartbeatPerReadTimeout) {
  auto started = start({StreamStep::wait(5 * kReadTimeout + 40ms), StreamStep::close()});
  std::vector<BrokerEvent> events = drain(started.events);
  EXPECT_GE(events.size(), 3u);
  EXPECT_LE(events.size(), 6u);
  EXPECT_TRUE(std::ranges::all_of(events, is_heartbeat));
}

TEST_F(StreamReaderTest, APingIsAnsweredAndGivesNoEvent) {
  auto started = start({StreamStep::ping("are you there"), StreamStep::wait(kReadTimeout / 2),
                        StreamStep::text(frame(quote("AFTER", 1))),
                        StreamStep::wait(kReadTimeout / 2), StreamStep::close()});
  std::vector<BrokerEvent> events = drain(started.events);
  std::erase_if(events, is_heartbeat);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::event::PriceUpdate>(events[0]));
  bool answered = false;
  for (const auto& frame : stream_.client_frames())
    answered |= frame.kind == StreamClientFrame::Kind::Pong && frame.data == "are you there";
  EXPECT_TRUE(answered);
}

// The event pump went away. On a quiet stream the reader finds out at its next Heartbeat. On
// one the server keeps busy with heartbeat frames, which decode to no message and come faster
// than the read time-out, it never has a reason to send, and still sees the receiver gone.
TEST_F(StreamReaderTest, AGoneReceiverEndsTheReaderWithACloseFrame) {
  struct Case {
    std::string name;
    std::chrono::milliseconds server_heartbeat;
    // Far beyond the beat for the busy stream, so that even a busy machine's late beats never
    // leave the reader a quiet spell in which a Heartbeat would find the receiver gone.
    std::chrono::milliseconds read_timeout;
  };
  const std::vector<Case> cases = {
      {"quiet", 0ms, kReadTimeout},
      {"busy without messages", 50ms, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamReaderOptions options = reader_options();
    options.heartbeat_after = c.read_timeout;
    fakes::StreamScript script;
    script.heartbeat = c.server_heartbeat;
    auto started = start_reading(std::move(script), options);
    ASSERT_TRUE(stream_.wait_for_open_connections(1, 2s));
    const std::size_t frames_before = stream_.client_frames().size();
    started.events = core::EventReceiver();
    expect_closed_by_reader(frames_before);
  }
}

// The session's disconnect ends the stream while the event pump still listens: a close frame,
// then the channel closes with no event after it.
TEST_F(StreamReaderTest, AStopEndsTheReaderWithACloseFrameWhileTheReceiverListens) {
  for (auto heartbeat : {0ms, kReadTimeout / 4}) {
    SCOPED_TRACE(heartbeat.count());
    stop_ = std::stop_source();
    fakes::StreamScript script;
    script.heartbeat = heartbeat;
    auto started = start_with(std::move(script));
    ASSERT_TRUE(stream_.wait_for_open_connections(1, 2s));
    const std::size_t frames_before = stream_.client_frames().size();
    stop_.request_stop();
    // Only the heartbeats of the quiet spells before the stop.
    EXPECT_TRUE(std::ranges::all_of(drain(started.events, 5s), is_heartbeat));
    expect_closed_by_reader(frames_before);
  }
}

TEST_F(StreamReaderTest, ABrokenConnectionEndsTheReaderWithoutAnyEvent) {
  auto started = start({StreamStep::wait(10ms), StreamStep::drop()});
  EXPECT_THAT(drain(started.events), IsEmpty());
}

// A server that sends a message the client refuses and then hangs, answering nothing and
// keeping the socket open: the reader still ends, without a single Heartbeat, so the event
// pump sees the channel close instead of a quiet live stream.
TEST_F(StreamReaderTest, AMessageTheClientRefusesEndsTheReaderThoughTheServerHangs) {
  WsClientSettings settings;
  settings.close_timeout = 150ms;
  for (const auto& refused : refused_frames(settings.max_message_bytes)) {
    SCOPED_TRACE(refused.name);
    fakes::StreamScript hanging{{StreamStep::raw(refused.bytes)}};
    hanging.deaf = true;
    auto started = start_with(std::move(hanging), settings);
    EXPECT_THAT(drain(started.events, 2s), IsEmpty());
  }
}

TEST_F(StreamReaderTest, NothingIsSentWhileReadingButTheFinalClose) {
  auto started =
      start({StreamStep::text(frame(quote("X", 1))), StreamStep::wait(2 * kReadTimeout)});
  auto first = started.events.recv_timeout(2s);
  ASSERT_TRUE(std::holds_alternative<BrokerEvent>(first));
  stream_.push(frame(quote("PUSHED", 2)));
  bool pushed = false;
  for (int i = 0; i < 20 && !pushed; ++i) {
    auto next = started.events.recv_timeout(200ms);
    if (auto* event = std::get_if<BrokerEvent>(&next))
      if (auto* price = std::get_if<core::event::PriceUpdate>(event))
        pushed = price->quote.symbol == "PUSHED";
  }
  EXPECT_TRUE(pushed);
  EXPECT_THAT(stream_.client_frames(), IsEmpty());
}

}  // namespace
}  // namespace orvantix::dxtrade
