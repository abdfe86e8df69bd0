// The order commands ("place_order", "cancel_order", "close_position") and
// "close_symbol_position", which closes all or part of one symbol's position by an order.
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/upper_case.hpp"
#include "core/debug_text.hpp"
#include "core/diagnostics.hpp"

namespace orvantix::app::commands {
namespace {

using core::debug_arg;

// The id of the first instrument, in list order, whose symbol is exactly `symbol`.
std::optional<std::string> instrument_id_for(const core::AppState& state, const std::string& symbol) {
  for (const auto& instrument : state.instruments) {
    if (instrument.symbol == symbol) return instrument.id;
  }
  return std::nullopt;
}

// "CLOSING" when the order runs against the sign of the first position in `symbol` (a
// "SELL" against a long one, a "BUY" against a short one); the sizes are not compared.
std::optional<std::string> position_effect_for(const core::AppState& state, const std::string& symbol,
                                               const std::string& side) {
  for (const auto& position : state.positions) {
    if (position.symbol != symbol) continue;
    // The first position of the symbol alone decides, flat or not.
    if (!position.quantity) return std::nullopt;
    const double quantity = *position.quantity;
    if ((quantity > 0 && side == "SELL") || (quantity < 0 && side == "BUY")) return std::string("CLOSING");
    return std::nullopt;
  }
  return std::nullopt;
}

// How much of a position of `quantity` a close of `fraction` sends: the whole position from
// 1 up; below that the share rounded up, at least one and never more than the position, so a
// position smaller than one share is closed whole. A product that is no number gives one.
double close_amount(double quantity, double fraction) {
  const double whole = std::abs(quantity);
  if (fraction >= 1) return whole;
  double part = std::ceil(whole * fraction);
  if (!(part >= 1)) part = 1;
  return part < whole ? part : whole;
}

// The back end's text as a JSON string, or its error's display text, or the join error.
CommandReply text_reply(const std::expected<core::BrokerResult<std::string>, std::string>& job) {
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::unexpected(job->error().display());
  return json_text(**job);
}

}  // namespace

CommandReply place_order(const CommandContext& context, const CommandArgs& args) {
  auto symbol = args.text("symbol");
  if (!symbol) return std::unexpected(symbol.error());
  auto side = args.text("side");
  if (!side) return std::unexpected(side.error());
  auto order_type = args.text("orderType");
  if (!order_type) return std::unexpected(order_type.error());
  auto quantity = args.number("quantity");
  if (!quantity) return std::unexpected(quantity.error());
  auto price = args.optional_number("price");
  if (!price) return std::unexpected(price.error());
  auto tif = args.text("tif");
  if (!tif) return std::unexpected(tif.error());

  core::debug_log("[order] place_order: symbol={} side={} type={} qty={} price={} tif={}", *symbol, *side,
                  *order_type, *quantity, debug_arg(*price), *tif);

  std::optional<std::string> instrument_id;
  std::optional<std::string> position_effect;
  {
    auto state = context.gui->app_state.lock();
    if (*state) {
      const std::string lookup = upper_case(*symbol);
      instrument_id = instrument_id_for(**state, lookup);
      position_effect = position_effect_for(**state, lookup, *side);
    }
  }
  core::debug_log("[order] instrument_id={} position_effect={}", debug_arg(instrument_id),
                  debug_arg(position_effect));

  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();

  // The back end gets the symbol as the page sent it, and checks side, quantity and price
  // itself: its refusals reach the page unchanged.
  auto placed = broker_job([&] {
    return broker->place_order(*symbol, *side, *order_type, *quantity, *price, *tif, std::move(position_effect),
                               std::move(instrument_id));
  });
  if (!placed) return std::unexpected(placed.error());  // nothing printed for a lost job
  if (!*placed) {
    std::string text = placed->error().display();
    core::diag("[order] FAILED: {}", text);
    return std::unexpected(std::move(text));
  }
  core::debug_log("[order] success: {}", **placed);
  return json_text(**placed);
}

CommandReply cancel_order(const CommandContext& context, const CommandArgs& args) {
  auto order_chain_id = args.text("orderChainId");
  if (!order_chain_id) return std::unexpected(order_chain_id.error());

  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();
  std::optional<std::string> account_id;
  {
    auto state = context.gui->app_state.lock();
    if (*state) account_id = core::current_account_id(**state);
  }
  if (!account_id) return std::unexpected(std::string("No account ID available"));

  return text_reply(broker_job([&] { return broker->cancel_order(*account_id, *order_chain_id); }));
}

CommandReply close_position(const CommandContext& context, const CommandArgs& args) {
  auto position_code = args.text("positionCode");
  if (!position_code) return std::unexpected(position_code.error());
  auto symbol = args.text("symbol");
  if (!symbol) return std::unexpected(symbol.error());

  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();
  return text_reply(broker_job([&] { return broker->close_position(*position_code, *symbol); }));
}

CommandReply close_symbol_position(const CommandContext& context, const CommandArgs& args) {
  auto symbol = args.text("symbol");
  if (!symbol) return std::unexpected(symbol.error());
  auto fraction = args.number("fraction");
  if (!fraction) return std::unexpected(fraction.error());
  auto price = args.optional_number("price");
  if (!price) return std::unexpected(price.error());

  const std::string lookup = upper_case(*symbol);
  double quantity = 0;
  {
    auto state = context.gui->app_state.lock();
    if (!*state) return not_connected();
    const core::Position* found = nullptr;
    for (const auto& position : (*state)->positions) {
      if (position.symbol == lookup ||
          (position.position_key && position.position_key->position_code == lookup)) {
        found = &position;
        break;
      }
    }
    if (!found) return std::unexpected(fmt::format("No position found for {}", *symbol));
    quantity = found->quantity.value_or(0);
    if (quantity == 0) return std::unexpected(fmt::format("Position for {} has zero quantity", *symbol));
  }

  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();

  // A second look for the instrument id; the order is sized from what the first look saw.
  std::optional<std::string> instrument_id;
  {
    auto state = context.gui->app_state.lock();
    if (*state) instrument_id = instrument_id_for(**state, lookup);
  }

  const std::string side = quantity > 0 ? "SELL" : "BUY";
  const double amount = close_amount(quantity, *fraction);
  const std::string order_type = *price ? "LIMIT" : "MARKET";
  return text_reply(broker_job([&] {
    return broker->place_order(lookup, side, order_type, amount, *price, "DAY", std::string("CLOSING"),
                               std::move(instrument_id));
  }));
}

}  // namespace orvantix::app::commands
