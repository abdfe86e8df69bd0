// Turning decoded DXtrade stream messages into broker events.
#include "core/dxtrade/events.hpp"

#include "core/diagnostics.hpp"
#include "core/dxtrade/json_value_text.hpp"
#include "core/dxtrade/text_cut.hpp"

namespace orvantix::dxtrade {
namespace {

namespace event = core::event;
using Events = std::vector<core::BrokerEvent>;

// Merges the lambdas into one visitor whose call operators all take part in overload resolution;
// aggregate deduction lets `Overloaded{...}` take its bases from the lambdas given.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Wraps a single event in a list, for the message types that each yield exactly one event.
Events one(core::BrokerEvent event) {
  Events events;
  events.push_back(std::move(event));
  return events;
}

}  // namespace

// The wire id may be any JSON value and becomes its display text: null gives "", a string gives
// its content unquoted, and anything else gives compact JSON, so 42 becomes "42". The account is
// taken by value so that its texts and lists can be moved out.
core::Account to_account(DxTradeAccount account) {
  return core::Account{
      .id = json_value_text(account.id),
      .account_code = std::move(account.account_code),
      .paper_money = account.paper_money,
      .cash_type = std::move(account.cash_type),
      .trade_asset_types = std::move(account.trade_asset_types),
      .currency = std::move(account.currency),
  };
}

// Each quote becomes its own event, so a message with three quotes yields three events and an
// empty list yields none.
std::vector<core::BrokerEvent> price_updates(std::vector<core::PriceQuote> quotes) {
  Events events;
  events.reserve(quotes.size());
  for (auto& quote : quotes) events.emplace_back(event::PriceUpdate{std::move(quote)});
  return events;
}

// Each handler takes its alternative by non-const reference so fields can be moved out of the
// by-value message. Every handler returns `Events`, which std::visit needs because all branches
// must share one return type.
std::vector<core::BrokerEvent> message_to_events(WsMessage message) {
  return std::visit(
      Overloaded{
          [](msg::Accounts& m) {
            event::Accounts accounts;
            // An absent current account stays absent rather than becoming an empty account.
            if (m.current_account) accounts.current_account = to_account(std::move(*m.current_account));
            accounts.available_accounts.reserve(m.available_accounts.size());
            for (auto& account : m.available_accounts) {
              accounts.available_accounts.push_back(to_account(std::move(account)));
            }
            return one(std::move(accounts));
          },
          [](msg::AccountSwitched& m) { return one(event::AccountSwitched{std::move(m.account_id)}); },
          [](msg::AccountMetrics& m) {
            return one(event::AccountMetrics{std::move(m.account_id), m.metrics});
          },
          [](msg::Orders& m) { return one(event::Orders{std::move(m.account_id), std::move(m.orders)}); },
          [](msg::Positions& m) {
            return one(event::Positions{std::move(m.account_id), std::move(m.positions)});
          },
          [](msg::Instruments& m) { return one(event::Instruments{std::move(m.instruments)}); },
          [](msg::Quotes& m) { return price_updates(std::move(m.quotes)); },
          [](msg::Trades& m) { return price_updates(std::move(m.trades)); },
          [](msg::Summaries& m) { return price_updates(std::move(m.summaries)); },
          [](msg::ShortLocateDestinations& m) {
            return one(event::ShortLocateDestinations{std::move(m.destinations)});
          },
          [](msg::ShortLocateUpdate& m) { return one(event::ShortLocateUpdate{std::move(m.request)}); },
          [](msg::ShortLocateOrders& m) {
            // Each request in the list becomes a separate `ShortLocateUpdate`, the same event a
            // single locate update produces, so consumers handle both message types alike.
            Events events;
            events.reserve(m.requests.size());
            for (auto& request : m.requests) events.emplace_back(event::ShortLocateUpdate{std::move(request)});
            return events;
          },
          [](msg::DefaultRoutes& m) { return one(event::DefaultRoutes{std::move(m.routes)}); },
          [](msg::UserSettings& m) { return one(event::UserSettings{std::move(m.settings)}); },
          [](msg::Unhandled& m) {
            // The switch is checked first so that the compact body text is not built when
            // debugging is off. The body is cut to 200 characters to keep the line short.
            if (core::debug_enabled()) {
              core::diag("[ws] Unhandled message type={} body={}", m.type,
                         cut_chars(compact_json_text(m.body), 200));
            }
            // An unhandled message still yields a valid, empty event list.
            return Events{};
          },
      },
      message);
}

}  // namespace orvantix::dxtrade
