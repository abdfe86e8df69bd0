// The event channel under real threads: many senders, one receiver, either end going first.
#include "core/channel.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached when the channel works; it only bounds a broken one.
constexpr auto kNever = 10s;

TEST(Channel, ManySendersDeliverEveryValueInEachSendersOrder) {
  constexpr int kSenders = 8;
  constexpr int kValues = 2000;
  auto [tx, rx] = make_channel<int>();
  std::latch start(kSenders);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns a copy; the channel ends when the last copy goes with its thread.
    threads.emplace_back([&start, s, sender = tx] {
      start.arrive_and_wait();
      for (int i = 0; i < kValues; ++i) ASSERT_TRUE(sender.send(s * kValues + i));
    });
  }
  tx.release();

  std::vector<int> next(kSenders, 0);
  int received = 0;
  while (auto value = rx.recv()) {
    int sender = *value / kValues;
    ASSERT_EQ(*value % kValues, next[sender]) << "sender " << sender;
    ++next[sender];
    ++received;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(received, kSenders * kValues);
}

// A sender learns that nobody listens from a failed send, or without sending from
// receiver_alive, which a released sender answers false as well.
TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(tx.send("before"));
  auto released = tx;
  released.release();
  EXPECT_TRUE(tx.receiver_alive());
  EXPECT_FALSE(released.receiver_alive());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send("after"));
  auto copy = tx;
  EXPECT_FALSE(copy.receiver_alive());
  EXPECT_FALSE(copy.send("from a copy"));
}

TEST(Channel, SendingThreadEndsWhenTheReceiverGoesAway) {
  auto [tx, rx] = make_channel<int>();
  std::promise<int> failed_after;
  auto ended = failed_after.get_future();
  // Like a back end's reader: it sends until a send fails.
  std::thread sender([&failed_after, tx = std::move(tx)] {
    int sent = 0;
    while (tx.send(sent)) ++sent;
    failed_after.set_value(sent);
  });
  ASSERT_TRUE(rx.recv().has_value());
  rx = Receiver<int>();
  ASSERT_EQ(ended.wait_for(kNever), std::future_status::ready);
  EXPECT_GE(ended.get(), 1);
  sender.join();
}

TEST(Channel, ReceiveDrainsQueuedValuesThenReportsEverySenderGone) {
  auto [tx, rx] = make_channel<int>();
  auto second = tx;
  std::thread worker([tx = std::move(tx)]() mutable {
    tx.send(1);
    tx.send(2);
  });
  worker.join();
  // One copy is still alive: nothing more is queued, but the channel is not over.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx.recv_timeout(1ms)));
  second.send(3);
  second.release();
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(rx.recv_timeout(1ms)));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, BlockedReceiveWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = make_channel<int>();
  std::promise<void> receiving;
  std::thread leaver([&receiving, tx = std::move(tx)]() mutable {
    receiving.get_future().wait();
    auto extra = tx;  // copies count as senders too
    tx.release();
    std::this_thread::sleep_for(5ms);  // let the receiver wait with one copy still alive
    extra.release();
  });
  receiving.set_value();
  auto started = std::chrono::steady_clock::now();
  auto result = rx.recv_timeout(kNever);
  EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(result));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kNever / 2);
  leaver.join();
}

TEST(Channel, ReceiveWithTimeOut) {
  auto [tx, rx] = make_channel<int>();
  // Nothing sent: the wait ends with a time-out, not early and not never.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx.recv_timeout(20ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);

  // A value sent during a long wait ends the wait at once.
  std::thread later([&tx] {
    std::this_thread::sleep_for(5ms);
    tx.send(7);
  });
  started = std::chrono::steady_clock::now();
  auto result = rx.recv_timeout(kNever);
  later.join();
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kNever / 2);
}

TEST(Channel, SenderNeverBlocksWhileNobodyReceives) {
  constexpr int kValues = 200000;
  auto [tx, rx] = make_channel<std::vector<int>>();
  auto done = std::async(std::launch::async, [tx = std::move(tx)] {
    for (int i = 0; i < kValues; ++i) {
      if (!tx.send({i})) return false;
    }
    return true;
  });
  ASSERT_EQ(done.wait_for(kNever), std::future_status::ready);
  EXPECT_TRUE(done.get());
  int received = 0;
  while (auto value = rx.try_recv()) {
    ASSERT_EQ(value->at(0), received);
    ++received;
  }
  EXPECT_EQ(received, kValues);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, EndsThatHoldNoChannel) {
  Sender<int> unset;
  EXPECT_FALSE(unset);
  EXPECT_FALSE(unset.send(1));

  auto [tx, rx] = make_channel<int>();
  auto moved = std::move(tx);
  EXPECT_FALSE(tx);  // NOLINT(bugprone-use-after-move): a moved-from sender is empty
  EXPECT_FALSE(tx.send(1));
  // The moved-from end does not count: the channel stays open while `moved` lives.
  EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx.recv_timeout(1ms)));
  EXPECT_TRUE(moved.send(2));
  EXPECT_EQ(rx.try_recv(), 2);

  // A receiver replaced by another lets go of its old channel.
  auto [tx2, rx2] = make_channel<int>();
  rx = std::move(rx2);
  EXPECT_FALSE(moved.send(3));
  EXPECT_TRUE(tx2.send(4));
  EXPECT_EQ(rx.try_recv(), 4);
}

}  // namespace
}  // namespace orvantix::core
