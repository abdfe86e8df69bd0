// Diagnostic text of every BrokerEvent variant.
#include "core/broker_event.hpp"

#include <type_traits>

#include "core/debug_text.hpp"

namespace orvantix::core {
namespace {

// The variants with one unnamed value show it in parentheses after their name.
template <class T>
void append_wrapped(std::string& out, std::string_view name, const T& value) {
  out += name;
  out += '(';
  debug_append(out, value);
  out += ')';
}

}  // namespace

// Writes into one string and picks a layout by the active type: variants with named fields go
// through DebugStruct with their field names, variants holding one unnamed value go through
// append_wrapped, and Heartbeat is its bare name.
std::string debug_text(const BrokerEvent& event) {
  std::string out;
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Only the branch matching the active type is compiled in each instantiation of the
        // generic lambda, so each branch may name fields that exist only on its own type.
        if constexpr (std::is_same_v<E, event::Accounts>) {
          DebugStruct(out, "Accounts")
              .field("current_account", e.current_account)
              .field("available_accounts", e.available_accounts)
              .finish();
        } else if constexpr (std::is_same_v<E, event::AccountSwitched>) {
          DebugStruct(out, "AccountSwitched").field("account_id", e.account_id).finish();
        } else if constexpr (std::is_same_v<E, event::AccountMetrics>) {
          DebugStruct(out, "AccountMetrics")
              .field("account_id", e.account_id)
              .field("metrics", e.metrics)
              .finish();
        } else if constexpr (std::is_same_v<E, event::Orders>) {
          DebugStruct(out, "Orders")
              .field("account_id", e.account_id)
              .field("orders", e.orders)
              .finish();
        } else if constexpr (std::is_same_v<E, event::Positions>) {
          DebugStruct(out, "Positions")
              .field("account_id", e.account_id)
              .field("positions", e.positions)
              .finish();
        } else if constexpr (std::is_same_v<E, event::Instruments>) {
          // The variant's single member is shown without its field name, the same way for the five
          // wrapped kinds below.
          append_wrapped(out, "Instruments", e.instruments);
        } else if constexpr (std::is_same_v<E, event::PriceUpdate>) {
          append_wrapped(out, "PriceUpdate", e.quote);
        } else if constexpr (std::is_same_v<E, event::ShortLocateDestinations>) {
          append_wrapped(out, "ShortLocateDestinations", e.destinations);
        } else if constexpr (std::is_same_v<E, event::ShortLocateUpdate>) {
          append_wrapped(out, "ShortLocateUpdate", e.request);
        } else if constexpr (std::is_same_v<E, event::DefaultRoutes>) {
          append_wrapped(out, "DefaultRoutes", e.routes);
        } else if constexpr (std::is_same_v<E, event::UserSettings>) {
          append_wrapped(out, "UserSettings", e.settings);
        } else if constexpr (std::is_same_v<E, event::GatewayLink>) {
          // GatewayLink and ConnectionDropped hold one value but keep its field name, unlike the
          // wrapped kinds.
          DebugStruct(out, "GatewayLink").field("trouble", e.trouble).finish();
        } else if constexpr (std::is_same_v<E, event::ConnectionDropped>) {
          DebugStruct(out, "ConnectionDropped").field("reason", e.reason).finish();
        } else {
          // The last branch takes whatever type is left, so a variant added to BrokerEvent without
          // its own branch lands here and stops compilation.
          static_assert(std::is_same_v<E, event::Heartbeat>, "every variant has its text");
          out += "Heartbeat";
        }
      },
      event);
  return out;
}

// Visits by non-const reference, so the event is changed in place; kinds without taken_at compile
// to nothing.
void stamp_taken_at(BrokerEvent& event, std::chrono::steady_clock::time_point at) {
  std::visit(
      [at](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Orders> || std::is_same_v<E, event::Positions> ||
                      std::is_same_v<E, event::AccountMetrics>) {
          // An existing date is kept: an Orders list dated t0 by its back end and stamped here at
          // t1 still reads t0.
          if (!e.taken_at) e.taken_at = at;
        }
      },
      event);
}

}  // namespace orvantix::core
