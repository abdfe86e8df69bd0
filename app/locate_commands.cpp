// The short-locate commands: the destinations, and requesting, accepting and declining a locate.
#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/upper_case.hpp"

namespace orvantix::app::commands {
namespace {

// Null, or the back end's error display text with nothing of ours before it, or the join error.
CommandReply locate_reply(const std::expected<core::BrokerResult<void>, std::string>& job) {
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::unexpected(job->error().display());
  return null_reply();
}

}  // namespace

CommandReply get_short_locate_destinations(const CommandContext& context, const CommandArgs&) {
  // No back-end call: after "disconnect" the last session's list, before any "connect" none.
  std::vector<std::string> destinations;
  {
    auto state = context.gui->app_state.lock();
    if (*state) destinations = (*state)->short_locate_destinations;
  }
  return json_text(destinations);
}

CommandReply request_short_locate(const CommandContext& context, const CommandArgs& args) {
  auto symbol = args.text("symbol");
  if (!symbol) return std::unexpected(symbol.error());
  auto quantity = args.integer("quantity");
  if (!quantity) return std::unexpected(quantity.error());
  auto destination = args.text("destination");
  if (!destination) return std::unexpected(destination.error());

  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();
  // Neither the sign nor the size is checked here; the back end decides.
  return locate_reply(broker_job([&, key = upper_case(*symbol)] {
    return broker->request_short_locate(key, *quantity, *destination);
  }));
}

CommandReply accept_short_locate(const CommandContext& context, const CommandArgs& args) {
  auto locate_id = args.text("locateId");
  if (!locate_id) return std::unexpected(locate_id.error());
  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();
  return locate_reply(broker_job([&] { return broker->accept_short_locate(*locate_id); }));
}

CommandReply decline_short_locate(const CommandContext& context, const CommandArgs& args) {
  auto locate_id = args.text("locateId");
  if (!locate_id) return std::unexpected(locate_id.error());
  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();
  return locate_reply(broker_job([&] { return broker->decline_short_locate(*locate_id); }));
}

}  // namespace orvantix::app::commands
