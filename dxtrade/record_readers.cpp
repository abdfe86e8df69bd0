// The field tables of the six trading records as the DXtrade server sends them.
#include "dxtrade/record_readers.hpp"

namespace orvantix::dxtrade {
namespace {

using core::AccountMetrics;
using core::FieldReader;
using core::Instrument;
using core::JsonValue;
using core::Order;
using core::OrderLeg;
using core::Position;
using core::PositionKey;
using core::RecordReader;
using core::optional_field;
using core::read_record;
using core::read_record_text;
namespace kind = core::kind;

using kind::Bool;
using kind::F64;
using kind::I32;
using kind::I64;
using kind::LenientF64;
using kind::Map;
using kind::Nested;
using kind::Raw;
using kind::StringOrNumber;
using kind::Text;

// Declaration order: the array form of each record reads its elements in this order.
constexpr FieldReader<OrderLeg> kOrderLegFields[] = {
    optional_field<Text, &OrderLeg::instrument>("instrument"),
    optional_field<Text, &OrderLeg::position_effect>("positionEffect"),
    optional_field<LenientF64, &OrderLeg::price>("price"),
    optional_field<LenientF64, &OrderLeg::leg_ratio>("legRatio"),
    optional_field<LenientF64, &OrderLeg::quantity>("quantity"),
    optional_field<LenientF64, &OrderLeg::filled_quantity>("filledQuantity"),
    optional_field<LenientF64, &OrderLeg::remaining_quantity>("remainingQuantity"),
    optional_field<LenientF64, &OrderLeg::average_price>("averagePrice"),
};

}  // namespace

// Defined outside the unnamed namespace so the header's extern declaration names this object, and
// defined before kOrderFields because that table takes it as the template argument of Nested. The
// text "struct OrderLeg" is the record name a failure reports.
const RecordReader<OrderLeg> kOrderLegReader{"struct OrderLeg", kOrderLegFields};

namespace {

// Every Order field is optional, so an object with none of these keys still reads as an Order. The
// JSON key "type" fills order_type. orderId and orderChainId accept a string or a number. legs is
// a list whose elements each go through kOrderLegReader. instruments is kept as raw JSON rather
// than being read field by field. Because array-form records read elements in table order, moving
// an entry here changes which array element fills which member.
constexpr FieldReader<Order> kOrderFields[] = {
    optional_field<Text, &Order::account>("account"),
    optional_field<StringOrNumber, &Order::order_id>("orderId"),
    optional_field<Text, &Order::order_code>("orderCode"),
    optional_field<I64, &Order::version>("version"),
    optional_field<Text, &Order::client_order_id>("clientOrderId"),
    optional_field<Text, &Order::action_code>("actionCode"),
    optional_field<I64, &Order::leg_count>("legCount"),
    optional_field<Text, &Order::order_type>("type"),
    optional_field<Text, &Order::instrument>("instrument"),
    optional_field<Text, &Order::status>("status"),
    optional_field<Bool, &Order::final_status>("finalStatus"),
    optional_field<Text, &Order::side>("side"),
    optional_field<Text, &Order::tif>("tif"),
    optional_field<kind::ListOf<Nested<kOrderLegReader>>, &Order::legs>("legs"),
    optional_field<Text, &Order::issue_time>("issueTime"),
    optional_field<Text, &Order::transaction_time>("transactionTime"),
    optional_field<StringOrNumber, &Order::order_chain_id>("orderChainId"),
    optional_field<LenientF64, &Order::quantity>("quantity"),
    optional_field<LenientF64, &Order::limit_price>("limitPrice"),
    optional_field<LenientF64, &Order::average_price>("averagePrice"),
    optional_field<LenientF64, &Order::filled_quantity>("filledQuantity"),
    optional_field<LenientF64, &Order::remaining_quantity>("remainingQuantity"),
    optional_field<Text, &Order::time_in_force>("timeInForce"),
    optional_field<Raw, &Order::instruments>("instruments"),
    optional_field<I64, &Order::created_time>("createdTime"),
    optional_field<I64, &Order::modified_time>("modifiedTime"),
    optional_field<I64, &Order::last_fill_time>("lastFillTime"),
};

// instrumentId accepts a string or a number; positionCode is text; both are optional.
constexpr FieldReader<PositionKey> kPositionKeyFields[] = {
    optional_field<StringOrNumber, &PositionKey::instrument_id>("instrumentId"),
    optional_field<Text, &PositionKey::position_code>("positionCode"),
};

}  // namespace

// Both readers are defined after their tables. kPositionKeyReader must exist before
// kPositionFields, which nests it under "positionKey".
const RecordReader<Order> kOrderReader{"struct Order", kOrderFields};
const RecordReader<PositionKey> kPositionKeyReader{"struct PositionKey", kPositionKeyFields};

namespace {

// Unlike Order, the numeric fields here use F64 rather than LenientF64. takeProfit and stopLoss
// stay raw JSON, and positionKey is read as a nested record through kPositionKeyReader.
constexpr FieldReader<Position> kPositionFields[] = {
    optional_field<Text, &Position::uid>("uid"),
    optional_field<Text, &Position::account_id>("accountId"),
    optional_field<Nested<kPositionKeyReader>, &Position::position_key>("positionKey"),
    optional_field<F64, &Position::quantity>("quantity"),
    optional_field<F64, &Position::cost>("cost"),
    optional_field<F64, &Position::cost_basis>("costBasis"),
    optional_field<F64, &Position::open_cost>("openCost"),
    optional_field<F64, &Position::margin_rate>("marginRate"),
    optional_field<I64, &Position::time>("time"),
    optional_field<I64, &Position::modified_time>("modifiedTime"),
    optional_field<Text, &Position::user_login>("userLogin"),
    optional_field<Raw, &Position::take_profit>("takeProfit"),
    optional_field<Raw, &Position::stop_loss>("stopLoss"),
    optional_field<Text, &Position::symbol>("symbol"),
};

// The JSON key "type" fills instrument_type. The three precision fields read as 32-bit integers,
// the sizes and increments as F64, and additionalFields as a map. Every field is optional.
constexpr FieldReader<Instrument> kInstrumentFields[] = {
    optional_field<StringOrNumber, &Instrument::id>("id"),
    optional_field<Text, &Instrument::symbol>("symbol"),
    optional_field<Text, &Instrument::description>("description"),
    optional_field<Text, &Instrument::instrument_type>("type"),
    optional_field<Text, &Instrument::subtype>("subtype"),
    optional_field<Text, &Instrument::currency>("currency"),
    optional_field<I32, &Instrument::currency_precision>("currencyPrecision"),
    optional_field<I32, &Instrument::precision>("precision"),
    optional_field<F64, &Instrument::pips_size>("pipsSize"),
    optional_field<F64, &Instrument::quantity_increment>("quantityIncrement"),
    optional_field<I32, &Instrument::quantity_precision>("quantityPrecision"),
    optional_field<F64, &Instrument::price_increment>("priceIncrement"),
    optional_field<F64, &Instrument::lot_size>("lotSize"),
    optional_field<F64, &Instrument::multiplier>("multiplier"),
    optional_field<Bool, &Instrument::open>("open"),
    optional_field<Text, &Instrument::trading_hours>("tradingHours"),
    optional_field<Map, &Instrument::additional_fields>("additionalFields"),
};

// All twelve metrics read as F64 and all are optional, so a partial metrics object still succeeds.
constexpr FieldReader<AccountMetrics> kAccountMetricsFields[] = {
    optional_field<F64, &AccountMetrics::available_funds>("availableFunds"),
    optional_field<F64, &AccountMetrics::open_pl>("openPl"),
    optional_field<F64, &AccountMetrics::equity>("equity"),
    optional_field<F64, &AccountMetrics::initial_margin>("initialMargin"),
    optional_field<F64, &AccountMetrics::maintenance_margin>("maintenanceMargin"),
    optional_field<F64, &AccountMetrics::net_liquidation>("netLiquidation"),
    optional_field<F64, &AccountMetrics::cash_without_loan>("cashWithoutLoan"),
    optional_field<F64, &AccountMetrics::stock_buying_power>("stockBuyingPower"),
    optional_field<F64, &AccountMetrics::settled_funds>("settledFunds"),
    optional_field<F64, &AccountMetrics::day_closed_pl>("dayClosedPl"),
    optional_field<F64, &AccountMetrics::day_net_pl>("dayNetPl"),
    optional_field<F64, &AccountMetrics::day_open_pl>("dayOpenPl"),
};

}  // namespace

// The quoted names are the record names that failure texts report, as in "expected struct
// Position".
const RecordReader<Position> kPositionReader{"struct Position", kPositionFields};
const RecordReader<Instrument> kInstrumentReader{"struct Instrument", kInstrumentFields};
const RecordReader<AccountMetrics> kAccountMetricsReader{"struct AccountMetrics",
                                                         kAccountMetricsFields};

// These four readers are thin wrappers: each passes the parsed value and its record's reader to
// read_record and returns that result unchanged.
std::expected<Order, std::string> read_order(const JsonValue& value) {
  return read_record(value, kOrderReader);
}

std::expected<Position, std::string> read_position(const JsonValue& value) {
  return read_record(value, kPositionReader);
}

std::expected<Instrument, std::string> read_instrument(const JsonValue& value) {
  return read_record(value, kInstrumentReader);
}

std::expected<AccountMetrics, std::string> read_account_metrics(const JsonValue& value) {
  return read_record(value, kAccountMetricsReader);
}

// The wrapping is two-layered: the outer expected carries a read failure, and the inner optional
// is empty for a JSON null.
std::expected<std::optional<AccountMetrics>, std::string> read_optional_account_metrics(
    const JsonValue& value) {
  // Only null takes this path. Any other value, including a non-object, goes to
  // read_account_metrics, whose failure passes through unchanged.
  if (value.is_null()) return std::optional<AccountMetrics>{};
  return read_account_metrics(value);
}

// The list readers use the same ListOf<Nested<reader>> composition that Order uses for its legs,
// so each element fails or succeeds exactly as a single record read would.
std::expected<std::vector<Order>, std::string> read_orders(const JsonValue& value) {
  return kind::ListOf<Nested<kOrderReader>>::read(value);
}

std::expected<std::vector<Position>, std::string> read_positions(const JsonValue& value) {
  return kind::ListOf<Nested<kPositionReader>>::read(value);
}

std::expected<std::vector<Instrument>, std::string> read_instruments(const JsonValue& value) {
  return kind::ListOf<Nested<kInstrumentReader>>::read(value);
}

// This reads straight from the response text rather than from a parsed JsonValue, which is what
// makes the duplicate-key and position details possible; get_instrument_info uses it.
std::expected<Instrument, std::string> read_instrument_text(std::string_view text) {
  return read_record_text(text, kInstrumentReader);
}

}  // namespace orvantix::dxtrade
