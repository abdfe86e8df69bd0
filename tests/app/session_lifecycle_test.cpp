// The session's phases through connects, ends and lost streams that overlap as commands can.
#include "app/session_lifecycle.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvantix::app {
namespace {

using ConnectGate = SessionLifecycle::Gate;

enum class SessionAction {
  BeginConnect,   // the gate of "connect"
  Store,          // the connect stores its session
  Finish,         // the connect returns
  MarkConnected,  // the flag "connect" sets when it stores its session
  Disconnect,     // an end of whatever session is newest
  LoseNewest,     // the stream of the newest stored session ends
  LoseFirst,      // the stream of the first stored session ends
  Ended,          // an end has taken its session apart
};

struct PhaseStep {
  SessionAction action;
  SessionPhase phase;                    // after the step
  std::optional<ConnectGate> gate = {};  // what the gate answered (BeginConnect)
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
  Guarded<bool> connected{false};
  std::vector<std::uint64_t> stored;
  std::optional<std::uint64_t> stored_by_connect;
  int index = 0;
  for (const PhaseStep& step : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "step " << index++);
    std::optional<ConnectGate> gate;
    std::optional<bool> ended;
    switch (step.action) {
      case SessionAction::BeginConnect:
        gate = session.begin_connect(connected);
        if (gate == ConnectGate::Open) stored_by_connect.reset();
        break;
      case SessionAction::Store:
        stored.push_back(session.begin_session());
        stored_by_connect = stored.back();
        break;
      case SessionAction::Finish: session.finish_connect(stored_by_connect); break;
      case SessionAction::MarkConnected: connected.set(true); break;
      case SessionAction::Disconnect: ended = session.begin_end(); break;
      case SessionAction::LoseNewest: ended = session.begin_end(stored.back()); break;
      case SessionAction::LoseFirst: ended = session.begin_end(stored.front()); break;
      case SessionAction::Ended: session.ended(); break;
    }
    EXPECT_EQ(session.phase(), step.phase);
    EXPECT_EQ(gate, step.gate);
    EXPECT_EQ(ended, step.ended);
  }
}

// `steps` after a connect that has stored its session and returned.
std::vector<PhaseStep> after_a_connect(std::vector<PhaseStep> steps) {
  using enum SessionAction;
  using enum SessionPhase;
  steps.insert(
      steps.begin(),
      {{BeginConnect, Connecting, ConnectGate::Open}, {Store, Connecting}, {Finish, Live}});
  return steps;
}

std::vector<PhaseCase> phase_cases() {
  using enum SessionAction;
  using enum SessionPhase;
  return {
      {"AConnectGoesLiveWhenItReturns", after_a_connect({})},
      {"AFailedConnectLeavesNoSession",
       {{BeginConnect, Connecting, ConnectGate::Open}, {Finish, Idle}}},
      {"OneConnectAtATime",
       {{BeginConnect, Connecting, ConnectGate::Open},
        {Store, Connecting},
        {BeginConnect, Connecting, ConnectGate::AlreadyConnecting},
        {Finish, Live}}},
      {"ASessionMarkedConnectedRefusesAConnect",
       {{MarkConnected, Idle}, {BeginConnect, Idle, ConnectGate::AlreadyConnected}}},
      {"AnEndTakesALiveSessionApart",
       after_a_connect({{Disconnect, Ending, {}, true}, {Ended, Idle}})},
      {"ADisconnectWithoutSessionEndsAsWell", {{Disconnect, Ending, {}, true}, {Ended, Idle}}},
      // The connect carries on after a disconnect that came before it stored anything.
      {"AnEndBeforeTheStoreLeavesTheConnectToGoLive",
       {{BeginConnect, Connecting, ConnectGate::Open},
        {Disconnect, Connecting, {}, true},
        {Ended, Connecting},
        {Store, Connecting},
        {Finish, Live}}},
      {"AnEndAfterTheStoreLeavesNoSession",
       {{BeginConnect, Connecting, ConnectGate::Open},
        {Store, Connecting},
        {LoseNewest, Connecting, {}, true},
        {Finish, Idle},
        {Ended, Idle}}},
      // A connect let in while a disconnect finishes keeps its phase when that end is done.
      {"AConnectDuringAnEndKeepsItsPhase",
       after_a_connect({{Disconnect, Ending, {}, true},
                        {BeginConnect, Connecting, ConnectGate::Open},
                        {Ended, Connecting},
                        {BeginConnect, Connecting, ConnectGate::AlreadyConnecting},
                        {Finish, Idle}})},
      {"TheLostStreamOfAnOlderSessionEndsNothing",
       after_a_connect({{Disconnect, Ending, {}, true},
                        {Ended, Idle},
                        {BeginConnect, Connecting, ConnectGate::Open},
                        {Store, Connecting},
                        {Finish, Live},
                        {LoseFirst, Live, {}, false},
                        {LoseNewest, Ending, {}, true},
                        {Ended, Idle}})},
  };
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, Phases, ::testing::ValuesIn(phase_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvantix::app
