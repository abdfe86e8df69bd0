// The DXtrade open's clocks shrunk for tests against the fake server: the sync and the switch
// keep their shape, their seconds become tenths.
#pragma once

#include <chrono>

#include "dxtrade/clocks.hpp"

namespace orvantix::dxtrade::testing {

inline DxTradeClocks fast_clocks() {
  using namespace std::chrono_literals;
  DxTradeClocks clocks;
  clocks.sync_read_timeout = 100ms;
  clocks.sync_deadline = 400ms;
  clocks.sync_settle = 150ms;
  clocks.switch_pause = 30ms;
  clocks.switch_window = 150ms;
  clocks.switch_read_timeout = 50ms;
  clocks.settings_pause = 10ms;
  clocks.stream_read_timeout = 100ms;
  return clocks;
}

}  // namespace orvantix::dxtrade::testing
