// Shared set-up of the IBKR back-end tests: a fake gateway, shrunk clocks and event waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/broker.hpp"
#include "core/config.hpp"
#include "ibkr/broker.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/order_keys.hpp"
#include "ibkr/settings.hpp"
#include "tests/fakes/tws_gateway.hpp"

namespace orvantix::ibkr::fixture {

using namespace std::chrono_literals;

// The server version our client and the fake gateway settle on.
inline constexpr int kV = 178;

// Every poll cycle short. The client's limits stay generous, because answers that do come
// can take a second on a loaded machine under the sanitizers; the tests of a limit itself
// shrink it.
inline IbkrSettings fast_settings() {
  IbkrSettings s;
  s.client.connect_timeout = 5000ms;
  s.client.request_timeout = 5000ms;
  s.client.subscribe_check = 50ms;
  s.poll_step = 10ms;
  s.poll_steps = 5;
  s.order_idle_sleep = 5ms;
  s.pnl_account_check = 20ms;
  s.cancel_timeout = 1000ms;
  s.place_answer_wait = 5000ms;  // ends at the fake's first word on the order
  return s;
}

inline core::Config config_for(const fakes::TwsGateway& gateway,
                               std::optional<std::string> account = {}) {
  core::Config config;
  config.broker.broker_type = core::BrokerType::Ibkr;
  config.broker.gateway_address = gateway.address();
  config.account.id = std::move(account);
  return config;
}

// The next event of kind T, passing over others; none when `within` runs out or the
// channel closes first.
template <class T>
std::optional<T> next_event(core::EventReceiver& events, std::chrono::milliseconds within = 3000ms,
                            const std::function<bool(const T&)>& wanted = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto got = events.recv_timeout(left);
    if (auto* event = std::get_if<core::BrokerEvent>(&got)) {
      if (auto* match = std::get_if<T>(event); match && (!wanted || wanted(*match))) return *match;
      continue;
    }
    return std::nullopt;
  }
}

// True once every sender is gone (draining whatever is still queued) within `within`.
inline bool channel_closes(core::EventReceiver& events, std::chrono::milliseconds within = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = events.recv_timeout(deadline - std::chrono::steady_clock::now());
    if (std::holds_alternative<core::RecvDisconnected>(got)) return true;
    if (std::holds_alternative<core::RecvTimeout>(got)) return false;
  }
  return false;
}

// True once `condition` holds, checked every few milliseconds up to `within`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A gateway with one paper account and a connected back end. Streams are started by the
// tests that need them; every test ends with the back end disconnected and its threads gone.
class IbkrTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (opened_.broker) opened_.broker->disconnect();
    if (stream_) {
      EXPECT_TRUE(channel_closes(stream_->events)) << "the back end's threads did not end";
      if (stream_->thread.joinable()) stream_->thread.join();
    }
  }

  // Opens against the gateway; use as ASSERT_TRUE(open()).
  bool open(std::optional<std::string> account = {}, IbkrSettings settings = fast_settings()) {
    auto opened = ibkr_connect(config_for(gateway_, std::move(account)), settings);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      return false;
    }
    opened_ = std::move(*opened);
    return true;
  }

  // Runs the starter; the events then arrive on `events()`. Use as ASSERT_TRUE(start()).
  bool start() {
    auto started = std::move(opened_.starter)();
    if (!started) {
      ADD_FAILURE() << started.error().display();
      return false;
    }
    stream_ = std::move(*started);
    return true;
  }

  core::EventReceiver& events() { return stream_->events; }
  IbkrBroker& broker() { return static_cast<IbkrBroker&>(*opened_.broker); }
  // The key of the order `id` of this connection's client id, as the first order under it.
  std::string key(int id) { return ibkr_order_key(broker().client_id(), id, 0); }

  // The request id of the nth profit-and-loss subscription the gateway saw.
  int pnl_request_id(int nth = 1) {
    auto request = gateway_.wait_for(92, 2000ms, nth);
    if (!request) {
      ADD_FAILURE() << "no profit-and-loss subscription";
      return -1;
    }
    return std::stoi(request->field("reqId"));
  }

  fakes::TwsGateway gateway_{fakes::TwsGatewayOptions{.accounts = {"DU111", "DU222"}}};
  core::OpenedBroker opened_;
  std::optional<core::StartedStream> stream_;
};

}  // namespace orvantix::ibkr::fixture
