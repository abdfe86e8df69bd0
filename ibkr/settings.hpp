// Every clock of the IBKR back end in one place: the open, the three threads and the cancel wait.
#pragma once

#include <chrono>

#include "ibkr/tws/client.hpp"

namespace orvantix::ibkr {

// The defaults are the production values; tests shrink them.
struct IbkrSettings {
  // Connect, handshake and request time limits of our TWS client.
  tws::ClientSettings client;
  // The position poll waits `poll_steps` steps of `poll_step` between two fetches and looks
  // at the shutdown flag (and the connection) before every step.
  std::chrono::milliseconds poll_step{1000};
  int poll_steps = 10;
  // The order stream polls without blocking and sleeps this long when nothing is queued.
  std::chrono::milliseconds order_idle_sleep{100};
  // The longest the profit-and-loss thread waits for an update before it looks whether the
  // account was switched and its subscription must follow.
  std::chrono::milliseconds pnl_account_check{1000};
  // How long place_order waits for TWS's first word on the order it sent: a status takes it,
  // an error may refuse it. Without a word by then the order is answered as submitted, and
  // its row shows what became of it.
  std::chrono::milliseconds place_answer_wait{2000};
  // How long cancel_order waits for TWS to confirm or refuse the cancel.
  std::chrono::milliseconds cancel_timeout{10000};
};

}  // namespace orvantix::ibkr
