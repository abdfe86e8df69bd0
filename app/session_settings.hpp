// Every clock and outside dependency of the session: the pump's waits, the refresh window's
// clock and zone, the back-end opens' own settings. Tests shrink or replace them.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/order_log.hpp"
#include "core/broker.hpp"
#include "core/config.hpp"
#include "dxtrade/connect.hpp"
#include "ibkr/settings.hpp"

namespace orvantix::app {

struct SessionSettings {
  // The pump's wait for the next event; on each expiry it looks whether it should stop.
  std::chrono::milliseconds pump_receive_timeout{5'000};
  // Under a burst the pump applies the events already waiting for at most about one frame,
  // then writes one "state-update" for all of them.
  std::chrono::milliseconds burst_drain{16};
  // The page is sent prices and account figures at most once per frame: a quote flood is drawn
  // at a steady pace, each frame with the newest values, however fast the quotes come. Order
  // lists and the other lists are sent at once. Timed by `steady_now`.
  // The frame is two of a 60 Hz screen. Each update the page draws costs the program and its
  // web process 3 to 4 ms of CPU, however little it changes (WebKit's delivery, the bitmap of
  // the region it repaints, GTK's draw), so the count of updates is what a quote flood costs:
  // one every 16 ms kept about 30 % of a core busy under 100 quotes a second, one every 33 ms
  // under 20 %, and the newest quote is still on screen well within 50 ms of its arrival.
  std::chrono::milliseconds page_frame{33};

  // How long a closing order keeps counting against a new close of its position while it is on
  // its way: accepted but not yet reported, or filled while the position does not show it yet
  // (a back end that polls positions reports them seconds after the fill).
  std::chrono::milliseconds close_pending_timeout{15'000};
  // The clock of those time-outs, of the page's frames and of the age of a refresh's lists:
  // the back ends date the lists they stream on std::chrono::steady_clock, so only a test
  // replaces it.
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };

  // The refresh window: "now" and the zone whose midnight starts the day. "now" also tells the
  // close ledger whether an order first seen filled was filled within its time-out.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  std::string day_zone = "America/New_York";

  // The back-end opens, chosen by the configured broker type.
  dxtrade::DxTradeConnectOptions dxtrade;
  ibkr::IbkrSettings ibkr;
  // When set, replaces both opens (tests open scripted back ends).
  std::function<core::BrokerResult<core::OpenedBroker>(const core::Config&)> open;

  // When set, replace the journal's path and start (tests provoke their failures).
  std::function<std::expected<std::filesystem::path, core::BrokerError>()> journal_path;
  std::function<std::expected<OrderLogSender, std::string>(const std::filesystem::path&)>
      start_journal;
};

}  // namespace orvantix::app
