// The session's phases, and whether it is connected, through connects, ends and lost streams
// that overlap as commands can.
#include "app/session_lifecycle.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvantix::app {
namespace {

using ConnectGate = SessionLifecycle::Gate;

enum class SessionAction {
  BeginConnect,  // the gate of "connect"
  Store,         // the connect stores its session
  Finish,        // the connect returns
  Disconnect,    // an end of whatever session is newest
  LoseNewest,    // the stream of the newest stored session ends
  LoseFirst,     // the stream of the first stored session ends
  Ended,         // the oldest end under way has taken its session apart and told the page
  NewestEnded,   // the newest end under way has done so
};

struct PhaseStep {
  SessionAction action;
  SessionPhase phase;                    // after the step
  bool connected;                        // after the step
  std::optional<ConnectGate> gate = {};  // what the gate returned (BeginConnect)
  std::optional<bool> ended = {};        // whether an end began (Disconnect, Lose*)
};

struct PhaseCase {
  std::string name;
  std::vector<PhaseStep> steps;
};

void PrintTo(const PhaseCase& c, std::ostream* out) { *out << c.name; }

class Phases : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(Phases, FollowEachStep) {
  SessionLifecycle session;
  std::vector<std::uint64_t> stored;
  std::optional<std::uint64_t> stored_by_connect;
  std::deque<std::uint64_t> ends;  // under way, oldest first
  int index = 0;
  for (const PhaseStep& step : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "step " << index++);
    std::optional<ConnectGate> gate;
    std::optional<bool> ended;
    auto begin_end = [&](const EndCause& cause) {
      const auto end = session.begin_end(cause);
      if (end) ends.push_back(*end);
      ended = end.has_value();
    };
    switch (step.action) {
      case SessionAction::BeginConnect:
        gate = session.begin_connect();
        if (gate == ConnectGate::Open) stored_by_connect.reset();
        break;
      case SessionAction::Store:
        stored.push_back(session.begin_session());
        stored_by_connect = stored.back();
        break;
      case SessionAction::Finish: session.finish_connect(stored_by_connect); break;
      case SessionAction::Disconnect: begin_end(EndCause::disconnect()); break;
      case SessionAction::LoseNewest: begin_end(EndCause::stream_lost(stored.back())); break;
      case SessionAction::LoseFirst: begin_end(EndCause::stream_lost(stored.front())); break;
      case SessionAction::Ended:
        ASSERT_FALSE(ends.empty());
        session.ended(ends.front());
        ends.pop_front();
        break;
      case SessionAction::NewestEnded:
        ASSERT_FALSE(ends.empty());
        session.ended(ends.back());
        ends.pop_back();
        break;
    }
    EXPECT_EQ(session.phase(), step.phase);
    EXPECT_EQ(session.connected(), step.connected);
    EXPECT_EQ(gate, step.gate);
    EXPECT_EQ(ended, step.ended);
  }
}

// `steps` after a connect that has stored its session and returned.
std::vector<PhaseStep> after_a_connect(std::vector<PhaseStep> steps) {
  using enum SessionAction;
  using enum SessionPhase;
  steps.insert(steps.begin(), {{BeginConnect, Connecting, false, ConnectGate::Open},
                               {Store, Connecting, true},
                               {Finish, Live, true}});
  return steps;
}

std::vector<PhaseCase> phase_cases() {
  using enum SessionAction;
  using enum SessionPhase;
  return {
      {"AConnectGoesLiveWhenItReturns", after_a_connect({})},
      {"AFailedConnectLeavesNoSession",
       {{BeginConnect, Connecting, false, ConnectGate::Open}, {Finish, Idle, false}}},
      {"OneConnectAtATime",
       {{BeginConnect, Connecting, false, ConnectGate::Open},
        {Store, Connecting, true},
        {BeginConnect, Connecting, true, ConnectGate::AlreadyConnecting},
        {Finish, Live, true}}},
      {"AConnectedSessionRefusesAConnect",
       after_a_connect({{BeginConnect, Live, true, ConnectGate::AlreadyConnected}})},
      {"AnEndTakesALiveSessionApart",
       after_a_connect({{Disconnect, Ending, false, {}, true}, {Ended, Idle, false}})},
      {"ADisconnectWithoutSessionEndsAsWell",
       {{Disconnect, Ending, false, {}, true}, {Ended, Idle, false}}},
      // The connect carries on after a disconnect that came before it stored anything.
      {"AnEndBeforeTheStoreLeavesTheConnectToGoLive",
       {{BeginConnect, Connecting, false, ConnectGate::Open},
        {Disconnect, Connecting, false, {}, true},
        {Ended, Connecting, false},
        {Store, Connecting, true},
        {Finish, Live, true}}},
      {"AnEndAfterTheStoreLeavesNoSession",
       {{BeginConnect, Connecting, false, ConnectGate::Open},
        {Store, Connecting, true},
        {LoseNewest, Connecting, true, {}, true},
        {Finish, Idle, true},
        {Ended, Idle, false}}},
      // A connect let in while a disconnect finishes keeps its phase when that end is done.
      {"AConnectDuringAnEndKeepsItsPhase",
       after_a_connect({{Disconnect, Ending, false, {}, true},
                        {BeginConnect, Connecting, false, ConnectGate::Open},
                        {Ended, Connecting, false},
                        {BeginConnect, Connecting, false, ConnectGate::AlreadyConnecting},
                        {Finish, Idle, false}})},
      {"TheLostStreamOfAnOlderSessionEndsNothing",
       after_a_connect({{Disconnect, Ending, false, {}, true},
                        {Ended, Idle, false},
                        {BeginConnect, Connecting, false, ConnectGate::Open},
                        {Store, Connecting, true},
                        {Finish, Live, true},
                        {LoseFirst, Live, true, {}, false},
                        {LoseNewest, Ending, true, {}, true},
                        {Ended, Idle, false}})},
      // A lost session stays connected until its end has told the page "Connection lost", so
      // a new session's "Connected" cannot come first.
      {"ALostSessionRefusesAConnectUntilThePageWasTold",
       after_a_connect({{LoseNewest, Ending, true, {}, true},
                        {BeginConnect, Ending, true, ConnectGate::AlreadyConnected},
                        {Ended, Idle, false},
                        {BeginConnect, Connecting, false, ConnectGate::Open}})},
      // The trader's disconnect is not held up by a lost session's end under way, and when
      // that end finishes after a new session was stored, the new session stays connected.
      {"ALostSessionsEndThatFinishesLastLeavesTheNextSessionConnected",
       after_a_connect({{LoseNewest, Ending, true, {}, true},
                        {Disconnect, Ending, false, {}, true},
                        {NewestEnded, Idle, false},
                        {BeginConnect, Connecting, false, ConnectGate::Open},
                        {Store, Connecting, true},
                        {Finish, Live, true},
                        {Ended, Live, true},
                        {BeginConnect, Live, true, ConnectGate::AlreadyConnected}})},
  };
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, Phases, ::testing::ValuesIn(phase_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvantix::app
