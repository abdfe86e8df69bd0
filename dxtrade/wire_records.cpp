// Field tables and readers of the DXtrade stream's body records.
#include "dxtrade/wire_records.hpp"

#include "core/json_fields.hpp"
#include "dxtrade/record_readers.hpp"

namespace orvantix::dxtrade {
namespace {

using core::FieldReader;
using core::JsonValue;
using core::ReadResult;
using core::RecordReader;
using core::defaulted_field;
using core::optional_field;
using core::required_field;
namespace kind = core::kind;

// "defaultRoutes": account id -> (asset type -> route).
struct RouteMapKind {
  using Value = core::event::RouteMap;
  // Reads "defaultRoutes" as an object of objects. Each account's value goes through
  // kind::Map::read, and the first value it rejects ends the read with that error, so a partly
  // filled RouteMap never comes back. For example, "defaultRoutes":[] fails at once, and {} gives
  // an empty map.
  static ReadResult<Value> read(const JsonValue& value) {
    // Arrays, strings, numbers and null all fail here, with core::invalid_type told that "a map"
    // was wanted.
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, "a map"));
    Value routes;
    // The account id is the object's key. The asset-to-route map under it is read by kind::Map,
    // the same kind that reads "settings" below.
    for (const auto& [account, by_asset] : value.get_ref<const JsonValue::object_t&>()) {
      auto inner = kind::Map::read(by_asset);
      if (!inner) return std::unexpected(std::move(inner.error()));
      // Only a map that read without error reaches this line, and it is moved in under its account
      // key.
      routes.emplace(account, std::move(*inner));
    }
    return routes;
  }
};

// Account fields under their stream names. "id" alone is required, and it is read with kind::Raw
// rather than a typed kind; the other five may be missing.
constexpr FieldReader<DxTradeAccount> kAccountFields[] = {
    required_field<kind::Raw, &DxTradeAccount::id>("id"),
    optional_field<kind::Text, &DxTradeAccount::account_code>("accountCode"),
    optional_field<kind::Bool, &DxTradeAccount::paper_money>("paperMoney"),
    optional_field<kind::Text, &DxTradeAccount::cash_type>("cashType"),
    optional_field<kind::TextList, &DxTradeAccount::trade_asset_types>("tradeAssetTypes"),
    optional_field<kind::Text, &DxTradeAccount::currency>("currency"),
};
// This one reader serves both read_dxtrade_account and, through AccountKind, every account inside
// an accounts body, so a field added to kAccountFields applies to both.
constexpr RecordReader<DxTradeAccount> kAccountReader{"struct DxTradeAccount", kAccountFields, 1};

using AccountKind = kind::Nested<kAccountReader>;

// "currentAccount" is an optional account and "availableAccounts" a defaulted list whose elements
// each go through kAccountReader. Neither is required, so this table demands no key of the body.
constexpr FieldReader<AccountsBody> kAccountsFields[] = {
    optional_field<AccountKind, &AccountsBody::current_account>("currentAccount"),
    defaulted_field<kind::ListOf<AccountKind>, &AccountsBody::available_accounts>(
        "availableAccounts"),
};
constexpr RecordReader<AccountsBody> kAccountsReader{"struct AccountsBody", kAccountsFields, 1};

// The metrics body holds a single optional field. Its content is read by kAccountMetricsReader
// from record_readers.hpp, not by a table in this file.
constexpr FieldReader<AccountMetricsBody> kMetricsFields[] = {
    optional_field<kind::Nested<kAccountMetricsReader>, &AccountMetricsBody::all_metrics>(
        "allMetrics"),
};
constexpr RecordReader<AccountMetricsBody> kMetricsReader{"struct AccountMetricsBody",
                                                          kMetricsFields};

// No quote field is required. Prices are read as F64 and "date" as I64, the same kinds the trade
// and summary tables use for prices and times.
constexpr FieldReader<QuoteWire> kQuoteFields[] = {
    optional_field<kind::Text, &QuoteWire::symbol>("symbol"),
    optional_field<kind::F64, &QuoteWire::bid>("bid"),
    optional_field<kind::F64, &QuoteWire::ask>("ask"),
    optional_field<kind::F64, &QuoteWire::mark_price>("markPrice"),
    optional_field<kind::I64, &QuoteWire::date>("date"),
};
// The quote, trade, summary, metrics, destinations and locate update readers give RecordReader no
// third argument; the account, accounts, locate order, routes and settings readers give it 1.
constexpr RecordReader<QuoteWire> kQuoteReader{"struct QuoteWire", kQuoteFields};

// Trades, like quotes, require no field. "volume", "quantity", "time" and "lastDirection" are all
// read as I64, so whether a fractional value there is accepted is left to kind::I64.
constexpr FieldReader<TradeWire> kTradeFields[] = {
    optional_field<kind::Text, &TradeWire::symbol>("symbol"),
    optional_field<kind::F64, &TradeWire::last>("last"),
    optional_field<kind::I64, &TradeWire::volume>("volume"),
    optional_field<kind::I64, &TradeWire::quantity>("quantity"),
    optional_field<kind::I64, &TradeWire::time>("time"),
    optional_field<kind::I64, &TradeWire::last_direction>("lastDirection"),
};
constexpr RecordReader<TradeWire> kTradeReader{"struct TradeWire", kTradeFields};

// Day summary: five prices read as F64, and open interest and quantity as I64; none is required.
constexpr FieldReader<SummaryWire> kSummaryFields[] = {
    optional_field<kind::Text, &SummaryWire::symbol>("symbol"),
    optional_field<kind::F64, &SummaryWire::day_high>("dayHigh"),
    optional_field<kind::F64, &SummaryWire::day_low>("dayLow"),
    optional_field<kind::F64, &SummaryWire::day_open>("dayOpen"),
    optional_field<kind::F64, &SummaryWire::day_close_price>("dayClosePrice"),
    optional_field<kind::F64, &SummaryWire::prev_day_close>("prevDayClose"),
    optional_field<kind::I64, &SummaryWire::open_interest>("openInterest"),
    optional_field<kind::I64, &SummaryWire::quantity>("quantity"),
};
constexpr RecordReader<SummaryWire> kSummaryReader{"struct SummaryWire", kSummaryFields};

// "destinationCodes" is the body's only field, a text list read with defaulted_field, as
// "availableAccounts" is.
constexpr FieldReader<ShortLocateDestinationsBody> kDestinationsFields[] = {
    defaulted_field<kind::TextList, &ShortLocateDestinationsBody::destination_codes>(
        "destinationCodes"),
};
constexpr RecordReader<ShortLocateDestinationsBody> kDestinationsReader{
    "struct ShortLocateDestinationsBody", kDestinationsFields};

// A locate order must carry "orderId". Every other field except "rejectReason" is defaulted, and
// "rejectReason" is the one field of this table read with optional_field.
constexpr FieldReader<ShortLocateOrderWire> kLocateOrderFields[] = {
    required_field<kind::I64, &ShortLocateOrderWire::order_id>("orderId"),
    defaulted_field<kind::Text, &ShortLocateOrderWire::account_id>("accountId"),
    defaulted_field<kind::Text, &ShortLocateOrderWire::account_code>("accountCode"),
    defaulted_field<kind::I64, &ShortLocateOrderWire::created_time>("createdTime"),
    defaulted_field<kind::Text, &ShortLocateOrderWire::state>("state"),
    defaulted_field<kind::Text, &ShortLocateOrderWire::symbol>("symbol"),
    defaulted_field<kind::I64, &ShortLocateOrderWire::requested_quantity>("requestedQuantity"),
    defaulted_field<kind::I64, &ShortLocateOrderWire::offer_quantity>("offerQuantity"),
    defaulted_field<kind::I64, &ShortLocateOrderWire::filled_quantity>("filledQuantity"),
    defaulted_field<kind::F64, &ShortLocateOrderWire::offer_price>("offerPrice"),
    defaulted_field<kind::F64, &ShortLocateOrderWire::fill_price>("fillPrice"),
    defaulted_field<kind::F64, &ShortLocateOrderWire::total_price>("totalPrice"),
    defaulted_field<kind::Text, &ShortLocateOrderWire::provider>("provider"),
    defaulted_field<kind::I64, &ShortLocateOrderWire::expires_in>("expiresIn"),
    optional_field<kind::Text, &ShortLocateOrderWire::reject_reason>("rejectReason"),
};
constexpr RecordReader<ShortLocateOrderWire> kLocateOrderReader{"struct ShortLocateOrderWire",
                                                                kLocateOrderFields, 1};

// Unlike the order, none of the locate update's fifteen fields is required or defaulted; all are
// optional. Here "expiresAt" is text, while "expirationTime" and "createdTime" are I64.
constexpr FieldReader<ShortLocateUpdateBody> kLocateUpdateFields[] = {
    optional_field<kind::Text, &ShortLocateUpdateBody::id>("id"),
    optional_field<kind::Text, &ShortLocateUpdateBody::request_id>("requestId"),
    optional_field<kind::Text, &ShortLocateUpdateBody::symbol>("symbol"),
    optional_field<kind::I64, &ShortLocateUpdateBody::requested_quantity>("requestedQuantity"),
    optional_field<kind::I64, &ShortLocateUpdateBody::quantity>("quantity"),
    optional_field<kind::Text, &ShortLocateUpdateBody::destination>("destination"),
    optional_field<kind::Text, &ShortLocateUpdateBody::status>("status"),
    optional_field<kind::I64, &ShortLocateUpdateBody::available_quantity>("availableQuantity"),
    optional_field<kind::F64, &ShortLocateUpdateBody::rate>("rate"),
    optional_field<kind::F64, &ShortLocateUpdateBody::rate_per_share>("ratePerShare"),
    optional_field<kind::F64, &ShortLocateUpdateBody::total_cost>("totalCost"),
    optional_field<kind::Text, &ShortLocateUpdateBody::expires_at>("expiresAt"),
    optional_field<kind::I64, &ShortLocateUpdateBody::expiration_time>("expirationTime"),
    optional_field<kind::I64, &ShortLocateUpdateBody::created_time>("createdTime"),
    optional_field<kind::Text, &ShortLocateUpdateBody::message>("message"),
};
constexpr RecordReader<ShortLocateUpdateBody> kLocateUpdateReader{"struct ShortLocateUpdateBody",
                                                                  kLocateUpdateFields};

// The routes body fails without "defaultRoutes", which RouteMapKind above reads.
constexpr FieldReader<DefaultRoutesBody> kRoutesFields[] = {
    required_field<RouteMapKind, &DefaultRoutesBody::default_routes>("defaultRoutes"),
};
constexpr RecordReader<DefaultRoutesBody> kRoutesReader{"struct DefaultRoutesBody", kRoutesFields,
                                                        1};

// "settings" is required and read by kind::Map, the kind RouteMapKind uses for each account's
// routes.
constexpr FieldReader<UserSettingsBody> kSettingsFields[] = {
    required_field<kind::Map, &UserSettingsBody::settings>("settings"),
};
constexpr RecordReader<UserSettingsBody> kSettingsReader{"struct UserSettingsBody", kSettingsFields,
                                                         1};

}  // namespace

// Each reader hands the JSON value and its table to core::read_record. Which keys are read,
// required or defaulted is set only by the tables above.
WireResult<DxTradeAccount> read_dxtrade_account(const JsonValue& value) {
  return core::read_record(value, kAccountReader);
}
WireResult<AccountsBody> read_accounts_body(const JsonValue& value) {
  return core::read_record(value, kAccountsReader);
}
WireResult<AccountMetricsBody> read_account_metrics_body(const JsonValue& value) {
  return core::read_record(value, kMetricsReader);
}
WireResult<QuoteWire> read_quote_wire(const JsonValue& value) {
  return core::read_record(value, kQuoteReader);
}
WireResult<TradeWire> read_trade_wire(const JsonValue& value) {
  return core::read_record(value, kTradeReader);
}
WireResult<SummaryWire> read_summary_wire(const JsonValue& value) {
  return core::read_record(value, kSummaryReader);
}
WireResult<ShortLocateDestinationsBody> read_short_locate_destinations_body(
    const JsonValue& value) {
  return core::read_record(value, kDestinationsReader);
}
WireResult<ShortLocateOrderWire> read_short_locate_order_wire(const JsonValue& value) {
  return core::read_record(value, kLocateOrderReader);
}
WireResult<ShortLocateUpdateBody> read_short_locate_update_body(const JsonValue& value) {
  return core::read_record(value, kLocateUpdateReader);
}
WireResult<DefaultRoutesBody> read_default_routes_body(const JsonValue& value) {
  return core::read_record(value, kRoutesReader);
}
WireResult<UserSettingsBody> read_user_settings_body(const JsonValue& value) {
  return core::read_record(value, kSettingsReader);
}

}  // namespace orvantix::dxtrade
