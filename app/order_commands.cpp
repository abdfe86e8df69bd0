// The order commands ("place_order", "cancel_order", "close_position") and
// "close_symbol_position", which closes all or part of one symbol's position by an order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/closing_orders.hpp"
#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/upper_case.hpp"
#include "core/debug_text.hpp"
#include "core/diagnostics.hpp"

namespace orvantix::app::commands {
namespace {

using core::debug_arg;

// The id of the first instrument, in list order, whose symbol is exactly `symbol`.
std::optional<std::string> instrument_id_for(const core::AppState& state,
                                             const std::string& symbol) {
  for (const auto& instrument : state.instruments) {
    if (instrument.symbol == symbol) return instrument.id;
  }
  return std::nullopt;
}

// The first position, in list order, whose symbol is exactly `symbol`.
const core::Position* first_position_of(const core::AppState& state, const std::string& symbol) {
  for (const auto& position : state.positions) {
    if (position.symbol == symbol) return &position;
  }
  return nullptr;
}

// "CLOSING" when the order runs against the sign of the first position in `symbol` (a
// "SELL" against a long one, a "BUY" against a short one); the sizes are not compared.
std::optional<std::string> position_effect_for(const core::Position* position,
                                               const core::OrderWord<core::OrderSide>& side) {
  // The first position of the symbol alone decides, flat or not.
  if (!position || !position->quantity) return std::nullopt;
  const double quantity = *position->quantity;
  if ((quantity > 0 && side.is(core::OrderSide::Sell)) ||
      (quantity < 0 && side.is(core::OrderSide::Buy))) {
    return std::string("CLOSING");
  }
  return std::nullopt;
}

// The side that takes a position of `quantity` off.
core::OrderSide closing_side(double quantity) {
  return quantity > 0 ? core::OrderSide::Sell : core::OrderSide::Buy;
}

// The ledger's name of a side.
std::string side_key(core::OrderSide side) { return std::string(core::order_word(side)); }

// An order counted in the session's ledger from just before it is sent, so a close racing it
// sees it, until the back end's answer: a refusal ends its count; an answer that never came
// (the job was lost, or the back end heard nothing back from its server) leaves its fate
// unknown, and it counts on as a sent order does.
class CountedClose {
 public:
  // `ledger` is the session's, locked by the caller: a close counts itself under the same lock
  // under which it looked at what already takes the position off.
  CountedClose(const CommandContext& context, ClosingOrders& ledger, const CloseKey& key,
               double amount, ClosingOrders::Origin origin)
      : context_(context),
        id_(ledger.add(key, amount, origin, context.session_settings().steady_now())) {}

  template <class T>
  void answered(const std::expected<core::BrokerResult<T>, std::string>& job) {
    CloseAnswer answer;
    if (!job) {
      answer.kind = CloseAnswer::Kind::Unknown;
    } else if (!*job) {
      // An order that went out and got no answer may be working: not a refusal.
      answer.kind =
          job->error().fate_unknown() ? CloseAnswer::Kind::Unknown : CloseAnswer::Kind::Refused;
    } else {
      answer.kind = CloseAnswer::Kind::Accepted;
      if constexpr (std::is_same_v<T, core::PlacedOrder>) {
        answer.order_id = (*job)->order_id;
        answer.request_id = (*job)->request_id;
      }
    }
    context_.gui->closing_orders.lock()->answered(id_, answer,
                                                  context_.session_settings().steady_now());
  }

 private:
  const CommandContext& context_;
  std::uint64_t id_ = 0;
};

// Why a close sends nothing: closes of this session (or fills) on their way, or orders resting
// at the back end, which the trader cancels before a close can go.
std::string nothing_left_to_close(const CloseTaken& taken, const std::string& symbol) {
  if (taken.closes_on_their_way())
    return fmt::format("A close of {} is already on its way", symbol);
  return fmt::format("A working order already closes {}: cancel it first", symbol);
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

  // The page's words for side, type and time in force are read here, once; a word that names
  // none of them still goes to the back end, which refuses it in its own words.
  core::OrderRequest order{.symbol = std::move(*symbol),
                           .side = std::move(*side),
                           .order_type = std::move(*order_type),
                           .quantity = *quantity,
                           .price = *price,
                           .time_in_force = std::move(*tif)};
  core::debug_log("[order] place_order: symbol={} side={} type={} qty={} price={} tif={}",
                  order.symbol, order.side.text, order.order_type.text, order.quantity,
                  debug_arg(order.price), order.time_in_force.text);

  const std::string lookup = upper_case(order.symbol);
  std::optional<std::string> account_id;
  {
    auto state = context.gui->app_state.lock();
    if (*state) {
      const core::Position* position = first_position_of(**state, lookup);
      order.instrument_id = instrument_id_for(**state, lookup);
      order.position_effect = position_effect_for(position, order.side);
      account_id = core::current_account_id(**state);
    }
  }
  core::debug_log("[order] instrument_id={} position_effect={}", debug_arg(order.instrument_id),
                  debug_arg(order.position_effect));

  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();

  // Its amount stays the trader's; it is only counted, whatever the position looked like: once
  // working it counts against any position its side takes off, so it does on its way too (the
  // snapshot may not show yet the position it will close). A size no back end takes is not.
  std::optional<CountedClose> counted;
  if (std::isfinite(order.quantity) && order.quantity > 0) {
    auto ledger = context.gui->closing_orders.lock();
    counted.emplace(context, *ledger, CloseKey{account_id.value_or(""), lookup, order.side.text},
                    order.quantity, ClosingOrders::Origin::Order);
  }

  // The back end gets the symbol as the page sent it, and checks side, quantity and price
  // itself: its refusals reach the page unchanged.
  auto placed = broker_job([&] { return broker->place_order(order); });
  if (counted) counted->answered(placed);
  if (!placed) return std::unexpected(placed.error());  // nothing printed for a lost job
  if (!*placed) {
    std::string text = placed->error().display();
    core::diag("[order] FAILED: {}", text);
    return std::unexpected(std::move(text));
  }
  core::debug_log("[order] success: {}", (*placed)->text);
  return json_text((*placed)->text);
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

  return broker_reply(
      broker_job([&] { return broker->cancel_order(*account_id, *order_chain_id); }));
}

CommandReply close_position(const CommandContext& context, const CommandArgs& args) {
  auto position_code = args.text("positionCode");
  if (!position_code) return std::unexpected(position_code.error());
  auto symbol = args.text("symbol");
  if (!symbol) return std::unexpected(symbol.error());

  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();

  // The back end closes the whole position, so it may go only while nothing else takes it off.
  // The whole position is the one the back end holds when the close gets there, which the
  // snapshot may not show yet: until its report (by the id its answer names) or the time-out,
  // it leaves nothing of the position to any other close. A position the snapshot does not
  // hold may be of either side there: the close then goes only while nothing of that symbol is
  // on its way or working, and counts against both.
  std::vector<CountedClose> counted;
  {
    auto state = context.gui->app_state.lock();
    if (*state) {
      const std::string lookup = upper_case(*symbol);
      const std::string account = core::current_account_id(**state).value_or("");
      const core::Position* found = nullptr;
      for (const auto& position : (*state)->positions) {
        if (position.position_key && position.position_key->position_code == *position_code) {
          found = &position;
          break;
        }
      }
      if (!found) found = first_position_of(**state, lookup);
      std::vector<CloseKey> keys;
      constexpr double kWhole = std::numeric_limits<double>::infinity();
      if (found && found->quantity.value_or(0) != 0) {
        keys = {CloseKey{account, found->symbol.value_or(lookup),
                         side_key(closing_side(*found->quantity))}};
      } else {
        keys = {CloseKey{account, lookup, "SELL"}, CloseKey{account, lookup, "BUY"}};
      }
      // app_state, then closing_orders: the ledger is judged against the position it was read
      // with, before the pump applies anything newer to either.
      auto ledger = context.gui->closing_orders.lock();
      CloseTaken taken;
      for (const auto& key : keys) {
        const CloseTaken of_key = ledger->taken(key, context.session_settings().steady_now());
        taken.in_flight += of_key.in_flight;
        taken.closing += of_key.closing;
        taken.resting += of_key.resting;
        taken.unshown += of_key.unshown;
      }
      if (taken.total() > kCloseTolerance)
        return std::unexpected(nothing_left_to_close(taken, *symbol));
      for (const auto& key : keys)
        counted.emplace_back(context, *ledger, key, kWhole, ClosingOrders::Origin::Close);
    }
  }
  auto closed = broker_job([&] { return broker->close_position(*position_code, *symbol); });
  for (auto& close : counted) close.answered(closed);
  return broker_reply(closed);
}

CommandReply close_symbol_position(const CommandContext& context, const CommandArgs& args) {
  auto symbol = args.text("symbol");
  if (!symbol) return std::unexpected(symbol.error());
  auto fraction = args.number("fraction");
  if (!fraction) return std::unexpected(fraction.error());
  auto price = args.optional_number("price");
  if (!price) return std::unexpected(price.error());

  // The broker is taken before the snapshot is looked at, and its absence answered after the
  // snapshot's checks, so the position is read, judged and counted in one hold.
  auto broker = session_broker(*context.gui);
  const std::string lookup = upper_case(*symbol);
  CloseKey key;
  core::OrderSide side = core::OrderSide::Buy;
  double amount = 0;
  std::optional<std::string> instrument_id;
  std::optional<CountedClose> counted;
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
    const double quantity = found->quantity.value_or(0);
    if (quantity == 0)
      return std::unexpected(fmt::format("Position for {} has zero quantity", *symbol));
    if (!broker) return not_connected();
    instrument_id = instrument_id_for(**state, lookup);
    // The back end reports the order under the instrument's symbol, which a position found
    // by its code carries too.
    side = closing_side(quantity);
    key = CloseKey{core::current_account_id(**state).value_or(""), found->symbol.value_or(lookup),
                   side_key(side)};

    // Never more than what already takes the position off leaves of it: a second click on
    // Close, or the close hotkey pressed twice, sends nothing rather than a second full order,
    // a half close after a half close takes the other half, and a resting stop of the whole
    // position leaves nothing to send. app_state, then closing_orders: the ledger is judged
    // against the position it was read with, before the pump applies anything newer to either.
    auto ledger = context.gui->closing_orders.lock();
    const CloseTaken taken = ledger->taken(key, context.session_settings().steady_now());
    const double left = std::abs(quantity) - taken.total();
    if (left <= kCloseTolerance) return std::unexpected(nothing_left_to_close(taken, *symbol));
    amount = std::min(close_amount(quantity, *fraction), left);
    counted.emplace(context, *ledger, key, amount, ClosingOrders::Origin::Close);
  }

  const core::OrderRequest order{
      .symbol = lookup,
      .side = side,
      .order_type = *price ? core::OrderType::Limit : core::OrderType::Market,
      .quantity = amount,
      .price = *price,
      .time_in_force = core::TimeInForce::Day,
      .position_effect = "CLOSING",
      .instrument_id = std::move(instrument_id)};
  auto placed = broker_job([&] { return broker->place_order(order); });
  counted->answered(placed);
  return broker_reply(placed);
}

}  // namespace orvantix::app::commands
