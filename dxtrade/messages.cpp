// Decoding DXtrade stream envelopes into WsMessage values by their message type.
#include "dxtrade/messages.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "core/debug_text.hpp"
#include "core/diagnostics.hpp"
#include "core/json_fields.hpp"
#include "dxtrade/json_value_text.hpp"
#include "dxtrade/record_readers.hpp"

namespace orvantix::dxtrade {
namespace {

using core::JsonValue;
using core::ShortLocateStatus;

// The order here must match the Type enum below: decode_ws_message casts an index into this array
// straight to a Type, so a type added in one place must be added at the same position in the
// other.
constexpr std::array<std::string_view, 17> kTypes = {
    "ACCOUNTS",
    "ACCOUNT_SWITCHED",
    "ACCOUNT_METRICS",
    "ORDERS",
    "POSITIONS",
    "QUOTE",
    "TRADE",
    "SUMMARY",
    "SHORT_LOCATE_DESTINATIONS",
    "SHORT_LOCATE_ORDER",
    "SHORT_LOCATE_UPDATE",
    "SHORT_LOCATE_QUOTE",
    "SHORT_LOCATE_STATUS",
    "SHORT_LOCATE_REQUEST",
    "INSTRUMENTS",
    "RURO_DEFAULT_BROKERAGE_ROUTING",
    "USER_SETTINGS",
};

// Positions in kTypes.
enum Type : std::size_t {
  kAccounts,
  kAccountSwitched,
  kAccountMetrics,
  kOrders,
  kPositions,
  kQuote,
  kTrade,
  kSummary,
  kLocateDestinations,
  kLocateOrder,
  kLocateUpdate,  // and the three after it
  kLocateQuote,
  kLocateStatus,
  kLocateRequest,
  kInstruments,
  kDefaultRoutes,
  kUserSettings,
};

// A body that is a JSON array of records, each read by `read`; the first failure fails it.
template <class Read>
auto read_list(const JsonValue& body, Read read)
    -> std::expected<std::vector<typename decltype(read(body))::value_type>, std::string> {
  using Record = typename decltype(read(body))::value_type;
  // A body that is not an array fails with core::invalid_type's message rather than being read as
  // one record.
  if (!body.is_array()) return std::unexpected(core::invalid_type(body, "a sequence"));
  std::vector<Record> records;
  records.reserve(body.size());
  for (const auto& element : body) {
    auto record = read(element);
    // One bad element fails the whole list; no partial list is returned.
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

template <class Read>
auto list_of(Read read) {
  // Wraps a one-record reader into a whole-body reader, so Decoder::read takes list bodies and
  // single-object bodies alike; the reader is captured by copy.
  return [read](const JsonValue& body) { return read_list(body, read); };
}

// The fallback creation time when the server sent none, so such a request is stamped with the
// moment it was decoded.
std::string now_text() { return format_utc_time(std::chrono::system_clock::now()); }

core::ShortLocateRequest locate_order_request(ShortLocateOrderWire wire) {
  // The numeric order id becomes decimal text, the same form update ids arrive in.
  core::ShortLocateRequest request{
      .id = std::to_string(wire.order_id),
      .symbol = std::move(wire.symbol),
      .requested_quantity = wire.requested_quantity,
      .destination = std::move(wire.provider),
      .status = locate_order_status(wire.state),
  };
  // An offer exists only for a positive offered quantity; an expiry of zero or less leaves
  // expires_at empty instead of formatting the epoch itself.
  if (wire.offer_quantity > 0) {
    request.quote = core::ShortLocateQuote{
        .available_quantity = wire.offer_quantity,
        .rate_per_share = wire.offer_price,
        .total_cost = wire.total_price,
        .expires_at = wire.expires_in > 0 ? format_epoch_ms(wire.expires_in) : std::string(),
    };
  }
  // A created_time of zero or less counts as absent here.
  request.created_at = wire.created_time > 0 ? format_epoch_ms(wire.created_time) : now_text();
  return request;
}

// None when the update names no request at all.
std::optional<core::ShortLocateRequest> locate_update_request(ShortLocateUpdateBody body) {
  // "id" wins over "requestId" when both are present.
  auto id = body.id ? std::move(body.id) : std::move(body.request_id);
  if (!id) return std::nullopt;
  core::ShortLocateRequest request{
      .id = std::move(*id),
      .symbol = body.symbol.value_or(""),
      .requested_quantity = body.requested_quantity.value_or(body.quantity.value_or(0)),
      .destination = body.destination.value_or(""),
      .status = locate_update_status(body.status),
  };
  // Only an offered quantity or a rate makes an offer; a cost or an expiry alone does not.
  if (body.available_quantity || body.rate || body.rate_per_share) {
    core::ShortLocateQuote quote;
    // Example: requestedQuantity 200 and rate 0.05 with no availableQuantity or totalCost give an
    // offer of 200 shares and a total cost of 10.0; ratePerShare wins over rate when both are
    // sent.
    quote.available_quantity = body.available_quantity.value_or(request.requested_quantity);
    quote.rate_per_share = body.rate_per_share.value_or(body.rate.value_or(0.0));
    quote.total_cost = body.total_cost.value_or(static_cast<double>(quote.available_quantity) *
                                                quote.rate_per_share);
    // A ready expiry text is preferred over an epoch expirationTime; with neither, expires_at
    // stays empty.
    if (body.expires_at) {
      quote.expires_at = std::move(*body.expires_at);
    } else if (body.expiration_time) {
      quote.expires_at = format_epoch_ms(*body.expiration_time);
    }
    request.quote = std::move(quote);
  }
  // Unlike a locate order, any present createdTime is formatted, zero and negatives included; only
  // its absence falls back to the current time.
  request.created_at = body.created_time ? format_epoch_ms(*body.created_time) : now_text();
  return request;
}

core::PriceQuote quote_price(QuoteWire wire) {
  // Precondition: wire.symbol is set; prices() calls this only for wires that carry a symbol.
  return core::PriceQuote{.symbol = std::move(*wire.symbol),
                          .bid = wire.bid,
                          .ask = wire.ask,
                          .last = wire.mark_price,
                          .timestamp = wire.date};
}

core::PriceQuote trade_price(TradeWire wire) {
  // A trade carries only a last price, so bid and ask keep their defaults.
  return core::PriceQuote{
      .symbol = std::move(*wire.symbol), .last = wire.last, .timestamp = wire.time};
}

// Price elements without a symbol name nothing to price and are dropped.
template <class Wire>
std::vector<core::PriceQuote> prices(std::vector<Wire> wires, core::PriceQuote (*to_price)(Wire)) {
  std::vector<core::PriceQuote> out;
  out.reserve(wires.size());
  for (auto& wire : wires) {
    // Such elements are dropped without any log line, so a message can come out with fewer quotes
    // than the body held.
    if (wire.symbol) out.push_back(to_price(std::move(wire)));
  }
  return out;
}

class Decoder {
 public:
  Decoder(std::string type, Type kind, JsonValue account_id, JsonValue body)
      : type_(std::move(type)), kind_(kind), account_id_(std::move(account_id)),
        body_(std::move(body)) {}

  WsMessage decode() {
    // Every envelope's id is turned into text, though only three types use it.
    const std::string account_id = json_value_text(account_id_);
    switch (kind_) {
      case kAccounts:
        return read(read_accounts_body, [](AccountsBody body) -> WsMessage {
          return msg::Accounts{std::move(body.current_account), std::move(body.available_accounts)};
        });
      case kAccountSwitched: return account_switched();
      case kAccountMetrics: {
        auto body = read_account_metrics_body(body_);
        if (!body) return failed(body.error());
        // A metrics body that read but has no allMetrics gives Unhandled without a failure line.
        if (!body->all_metrics) return unhandled();  // nothing to show, and nothing wrong
        return msg::AccountMetrics{account_id, std::move(*body->all_metrics)};
      }
      case kOrders:
        // The raw body is logged before it is read, so it shows up even when reading then fails.
        raw_body_line();
        return read(read_orders, [&](std::vector<core::Order> orders) -> WsMessage {
          for (auto& order : orders) complete_order(order, account_id);
          return msg::Orders{account_id, std::move(orders)};
        });
      case kPositions:
        raw_body_line();
        return read(read_positions, [&](std::vector<core::Position> positions) -> WsMessage {
          return msg::Positions{account_id, std::move(positions)};
        });
      case kQuote:
        return read(list_of(read_quote_wire), [](std::vector<QuoteWire> wires) -> WsMessage {
          return msg::Quotes{prices(std::move(wires), quote_price)};
        });
      case kTrade:
        return read(list_of(read_trade_wire), [](std::vector<TradeWire> wires) -> WsMessage {
          return msg::Trades{prices(std::move(wires), trade_price)};
        });
      case kSummary:
        return read(list_of(read_summary_wire),
                    [](std::vector<SummaryWire>) -> WsMessage { return msg::Summaries{}; });
      case kLocateDestinations:
        return read(read_short_locate_destinations_body,
                    [](ShortLocateDestinationsBody body) -> WsMessage {
                      return msg::ShortLocateDestinations{std::move(body.destination_codes)};
                    });
      case kLocateOrder:
        raw_body_line();
        return read(list_of(read_short_locate_order_wire),
                    [](std::vector<ShortLocateOrderWire> wires) -> WsMessage {
                      msg::ShortLocateOrders orders;
                      orders.requests.reserve(wires.size());
                      for (auto& wire : wires)
                        orders.requests.push_back(locate_order_request(std::move(wire)));
                      return orders;
                    });
      // The four locate update types share one body reader and one conversion.
      case kLocateUpdate:
      case kLocateQuote:
      case kLocateStatus:
      case kLocateRequest: {
        raw_body_line();
        auto body = read_short_locate_update_body(body_);
        if (!body) return failed(body.error());
        auto request = locate_update_request(std::move(*body));
        // An update with neither id nor requestId read fine but names no request, so it logs its
        // own line instead of a parse failure.
        if (!request) {
          core::debug_log("[ws] Failed to convert {} body to ShortLocateRequest", type_);
          return unhandled();
        }
        return msg::ShortLocateUpdate{std::move(*request)};
      }
      case kInstruments:
        return read(read_instruments, [](std::vector<core::Instrument> instruments) -> WsMessage {
          return msg::Instruments{std::move(instruments)};
        });
      case kDefaultRoutes:
        return read(read_default_routes_body, [](DefaultRoutesBody body) -> WsMessage {
          if (core::debug_enabled())
            core::diag("[ws] DEFAULT_ROUTES: {}", core::debug_text(body.default_routes));
          return msg::DefaultRoutes{std::move(body.default_routes)};
        });
      case kUserSettings:
        return read(read_user_settings_body, [](UserSettingsBody body) -> WsMessage {
          core::debug_log("[ws] USER_SETTINGS: {} keys", body.settings.size());
          return msg::UserSettings{std::move(body.settings)};
        });
    }
    // Reached only for a kind_ outside the enum; decode_ws_message constructs a Decoder only from
    // a valid index into kTypes.
    return unhandled();
  }

 private:
  // Reads the body with `reader` and builds the message from the record, or gives the
  // type's failure line and msg::Unhandled.
  template <class Reader, class Build>
  WsMessage read(Reader reader, Build build) {
    auto record = reader(body_);
    if (!record) return failed(record.error());
    return build(std::move(*record));
  }

  WsMessage account_switched() {
    // The id is read like every other id: a number switches to the account it names.
    std::string account_id;
    if (body_.is_object()) {
      // A body that is not an object, or lacks accountId, still switches, with an empty account
      // id.
      if (auto id = body_.find("accountId"); id != body_.end()) account_id = json_value_text(*id);
    }
    core::debug_log("[ws] ACCOUNT_SWITCHED to {}", account_id);
    return msg::AccountSwitched{std::move(account_id)};
  }

  void raw_body_line() const {
    if (core::debug_enabled()) core::diag("[ws] {} raw body: {}", type_, compact_json_text(body_));
  }

  WsMessage failed(const std::string& error) {
    // The two settings-like types name no "body" in their line.
    const bool bare = kind_ == kDefaultRoutes || kind_ == kUserSettings;
    // failed must log before calling unhandled, which moves type_ out.
    core::debug_log("[ws] Failed to parse {}{}: {}", type_, bare ? "" : " body", error);
    return unhandled();
  }

  // Moves the type and body out, so a Decoder is single-use: every path calls this at most once
  // and returns straight after.
  WsMessage unhandled() { return msg::Unhandled{std::move(type_), std::move(body_)}; }

  std::string type_;
  Type kind_;
  JsonValue account_id_;
  JsonValue body_;
};

}  // namespace

std::span<const std::string_view> ws_message_types() { return kTypes; }

WsMessage decode_ws_message(std::string type, JsonValue account_id, JsonValue body) {
  // A linear, whole-text comparison in kTypes order; the first match picks the kind.
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (type == kTypes[i]) {
      return Decoder(std::move(type), static_cast<Type>(i), std::move(account_id), std::move(body))
          .decode();
    }
  }
  // For an unknown type the account id is dropped; Unhandled keeps only the type and body.
  return msg::Unhandled{std::move(type), std::move(body)};
}

void complete_order(core::Order& order, const std::string& account_id) {
  // An empty envelope id leaves the order's account absent rather than setting it to an empty
  // text.
  if (!order.account && !account_id.empty()) order.account = account_id;
  if (!order.instrument && order.instruments && order.instruments->is_object() &&
      !order.instruments->empty()) {
    // Objects keep their keys in byte order, so the first key is the least.
    order.instrument = order.instruments->items().begin().key();
  }
  // A zero quantity counts as a buy: 0 gives "BUY", -5 gives "SELL".
  if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
  // Copies time_in_force, which may itself be absent and leave tif empty.
  if (!order.tif) order.tif = order.time_in_force;
  if (!order.issue_time && order.created_time)
    order.issue_time = format_epoch_ms(*order.created_time);
  // Either time being present makes a transaction time; both absent leave it unset.
  if (!order.transaction_time && (order.last_fill_time || order.modified_time)) {
    // The last fill wins whenever the server sent one, zero included.
    order.transaction_time =
        format_epoch_ms(order.last_fill_time ? *order.last_fill_time : *order.modified_time);
  }
}

ShortLocateStatus locate_order_status(std::string_view state) {
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED")
    return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  // Every state not listed above maps to Pending.
  return ShortLocateStatus::Pending;  // "PRICE_INQUIRED" and anything unknown
}

ShortLocateStatus locate_update_status(const std::optional<std::string>& status) {
  if (!status) return ShortLocateStatus::Pending;
  struct Entry {
    std::string_view text;
    ShortLocateStatus status;
  };
  // Looked up in order by whole text; the first equal entry decides, and a text matching no entry
  // falls through to Pending.
  static constexpr Entry kTable[] = {
      {"PENDING", ShortLocateStatus::Pending},
      {"SUBMITTED", ShortLocateStatus::Pending},
      {"PROCESSING", ShortLocateStatus::Pending},
      {"QUOTED", ShortLocateStatus::Quoted},
      {"OFFER", ShortLocateStatus::Quoted},
      {"AVAILABLE", ShortLocateStatus::Quoted},
      {"ACCEPTED", ShortLocateStatus::Accepted},
      {"FILLED", ShortLocateStatus::Accepted},
      {"CONFIRMED", ShortLocateStatus::Accepted},
      {"DECLINED", ShortLocateStatus::Declined},
      {"REJECTED_BY_USER", ShortLocateStatus::Declined},
      {"EXPIRED", ShortLocateStatus::Expired},
      {"TIMEOUT", ShortLocateStatus::Expired},
      {"FAILED", ShortLocateStatus::Failed},
      {"REJECTED", ShortLocateStatus::Failed},
      {"ERROR", ShortLocateStatus::Failed},
  };
  for (const auto& entry : kTable) {
    if (*status == entry.text) return entry.status;
  }
  return ShortLocateStatus::Pending;
}

}  // namespace orvantix::dxtrade
