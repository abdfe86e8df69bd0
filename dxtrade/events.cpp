// Turning decoded DXtrade stream messages into broker events.
#include "dxtrade/events.hpp"

#include "core/diagnostics.hpp"
#include "core/text_cut.hpp"
#include "dxtrade/json_value_text.hpp"

namespace orvantix::dxtrade {
namespace {

namespace event = core::event;
using Events = std::vector<core::BrokerEvent>;

// Merges the lambdas below into one visitor. For msg::Unhandled, the non-template lambda is an
// exact match, so it wins over the generic `auto&` one.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Wraps a single event in the list shape that every visitor branch returns.
Events one(core::BrokerEvent event) {
  Events events;
  events.push_back(std::move(event));
  return events;
}

}  // namespace

// The id, which is any JSON value, becomes text through json_value_text; the other fields are
// moved across unchanged.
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

// Makes one PriceUpdate per quote, in input order; an empty list gives no events. Quotes, trades
// and summaries all use this.
std::vector<core::BrokerEvent> price_updates(std::vector<core::PriceQuote> quotes) {
  Events events;
  events.reserve(quotes.size());
  for (auto& quote : quotes) events.emplace_back(event::PriceUpdate{std::move(quote)});
  return events;
}

// Each message maps to zero or more events. An accounts message gives exactly one event,
// quote-like messages give one per entry, and an unhandled type gives none.
std::vector<core::BrokerEvent> message_to_events(WsMessage message) {
  return std::visit(Overloaded{
                        [](msg::Accounts& m) {
                          event::Accounts accounts;
                          // When the message has no current account, the event's current account
                          // stays unset.
                          if (m.current_account)
                            accounts.current_account = to_account(std::move(*m.current_account));
                          accounts.available_accounts.reserve(m.available_accounts.size());
                          for (auto& account : m.available_accounts) {
                            accounts.available_accounts.push_back(to_account(std::move(account)));
                          }
                          return one(std::move(accounts));
                        },
                        [](msg::Quotes& m) { return price_updates(std::move(m.quotes)); },
                        [](msg::Trades& m) { return price_updates(std::move(m.trades)); },
                        [](msg::Summaries& m) { return price_updates(std::move(m.summaries)); },
                        [](msg::ShortLocateOrders& m) {
                          // Each short-locate request becomes its own event, in order.
                          Events events;
                          events.reserve(m.requests.size());
                          for (auto& request : m.requests)
                            events.emplace_back(event::ShortLocateUpdate{std::move(request)});
                          return events;
                        },
                        // Every other message already is its event and moves across whole.
                        [](auto& m) { return one(core::BrokerEvent(std::move(m))); },
                        [](msg::Unhandled& m) {
                          // The body is only compacted and cut to 200 characters when debug output
                          // is on, so ignored messages cost nothing otherwise.
                          if (core::debug_enabled()) {
                            core::diag("[ws] Unhandled message type={} body={}", m.type,
                                       core::cut_chars(compact_json_text(m.body), 200));
                          }
                          return Events{};
                        },
                    },
                    message);
}

}  // namespace orvantix::dxtrade
