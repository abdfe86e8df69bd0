// A stand-in for the order journal's entry points while the journal is built elsewhere: a
// thread that takes every message and writes nothing. Tests that look at batches inject their
// own journal through SessionSettings.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include "app/order_log.hpp"
#include "core/broker_error.hpp"
#include "core/config_path.hpp"

namespace orvantix::app {

std::expected<std::filesystem::path, core::BrokerError> orders_db_path() {
  auto config = core::config_path();
  if (!config) return std::unexpected(config.error());
  return config->parent_path() / "orders.db";
}

std::expected<OrderLogSender, std::string> start_order_logger(const std::filesystem::path&) {
  auto [sender, receiver] = core::make_channel<OrderLogMessage>();
  std::thread([receiver = std::move(receiver)]() mutable {
    while (auto message = receiver.recv()) {
      if (std::holds_alternative<OrderLogShutdown>(*message)) return;
    }
  }).detach();
  return std::move(sender);
}

bool wait_for_order_loggers(std::chrono::milliseconds) { return true; }

}  // namespace orvantix::app
