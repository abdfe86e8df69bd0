// The handle a stream starter returns: dropping it, however that happens, lets the thread run on.
#include "core/broker.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

using namespace std::chrono_literals;

// Holds the back-end threads of a test until released, and counts those that ended.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int ended = 0;

  void wait_open() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    ++ended;
    changed.notify_all();
  }
  bool wait_ended(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return ended == count; });
  }
};

// A started stream whose thread waits at the gate, as a back end's reader waits on its socket.
StartedStream start_held(const std::shared_ptr<Gate>& gate) {
  auto [sender, receiver] = make_channel<BrokerEvent>();
  std::thread thread([gate, sender = std::move(sender)] {
    gate->wait_open();
    gate->end();
  });
  return StartedStream{std::move(receiver), std::move(thread)};
}

TEST(StartedStream, DroppingTheHandleOfARunningThreadNeverEndsTheProgram) {
  auto gate = std::make_shared<Gate>();
  { StartedStream dropped = start_held(gate); }
  {
    StartedStream replaced = start_held(gate);
    replaced = start_held(gate);  // the first thread's handle goes here
  }
  {
    // A starter's result that nobody looks at.
    StreamStarter starter([gate]() -> BrokerResult<StartedStream> { return start_held(gate); });
    (void)std::move(starter)();
  }
  // Every thread was let go while it ran, and each runs on to its own end.
  gate->release();
  EXPECT_TRUE(gate->wait_ended(4));
}

TEST(StartedStream, AHandleCanStillBeJoined) {
  auto gate = std::make_shared<Gate>();
  StartedStream started = start_held(gate);
  ASSERT_TRUE(started.thread.joinable());
  gate->release();
  started.thread.join();
  EXPECT_FALSE(started.thread.joinable());
  EXPECT_EQ(gate->ended, 1);
}

}  // namespace
}  // namespace orvantix::core
