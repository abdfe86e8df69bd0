// The order journal's message and channel: batches of orders to write, or the shutdown.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/records.hpp"

namespace orvantix::app {

// Orders as one back end reported them, attributed to one account. Never built empty.
struct OrderLogBatch {
  std::string account_id;
  std::vector<core::Order> orders;
};

// Tells the journal thread to end once everything sent before it is written.
struct OrderLogShutdown {};

using OrderLogMessage = std::variant<OrderLogBatch, OrderLogShutdown>;
using OrderLogSender = core::Sender<OrderLogMessage>;
using OrderLogReceiver = core::Receiver<OrderLogMessage>;

}  // namespace orvantix::app
