// The compact JSON writer and the page's and the journal's JSON form of the records.
#include "core/json_write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/float_digits.hpp"
#include "core/utf8_text.hpp"

namespace orvantix::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes a JSON string carries as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// True when every byte of `text` goes out as it is.
bool is_plain(std::string_view text) {
  for (char c : text) {
    if (!kPlainByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Appends the pieces with one size check instead of one per character; the writer's hot
// paths (a key with its quotes, colon and comma) go through here.
inline std::size_t piece_size(char) { return 1; }
inline std::size_t piece_size(std::string_view text) { return text.size(); }
inline char* put_piece(char* at, char c) {
  *at = c;
  return at + 1;
}
inline char* put_piece(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}
template <class... Pieces>
void append_pieces(std::string& out, Pieces... pieces) {
  const std::size_t old_size = out.size();
  const std::size_t new_size = old_size + (piece_size(pieces) + ...);
  out.resize_and_overwrite(new_size, [&](char* data, std::size_t) {
    char* at = data + old_size;
    ((at = put_piece(at, pieces)), ...);
    return new_size;
  });
}

void append_integer(std::string& out, auto number) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

void write_raw_json(std::string& out, const JsonValue& value, ExponentSign sign) {
  using Type = JsonValue::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Type::number_float:
      append_json_float(out, value.get<double>(), sign);
      return;
    case Type::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Type::binary: {
      // Never produced by the parser; written as its bytes so that writing cannot fail.
      out += '[';
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_integer(out, static_cast<unsigned>(byte));
      }
      out += ']';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const JsonValue::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_raw_json(out, element, sign);
      }
      out += ']';
      return;
    }
    case Type::object: {
      // The object's map keeps its keys in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.get_ref<const JsonValue::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        write_raw_json(out, element, sign);
      }
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

void append_json_float(std::string& out, double value, ExponentSign sign) {
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
    // The plain range: the shortest round-trip digits in fixed notation are the same digits
    // put in place (below 1e16 a double's spacing is at most 2, so no integer digit can be
    // dropped), written straight into the output without a text of their own.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, result.ptr);
    if (std::find(buffer, result.ptr, '.') == result.ptr) out.append(".0");
    return;
  }
  const auto digits = shortest_digits(value);
  if (!digits) {
    out += "null";
    return;
  }
  // point p: value = 0.d1d2... * 10^p, so magnitude in [1e-5, 1e16) is p in [-4, 16].
  if (digits->point > -5 && digits->point <= 16) {
    out += plain_decimal(*digits);
    return;
  }
  out += exponent_decimal(*digits, sign);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (is_plain(text)) {
    append_pieces(out, '"', text, '"');
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need nothing in one piece.
    std::size_t run = i;
    while (run < text.size() && kPlainByte[static_cast<unsigned char>(text[run])]) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      if (i == text.size()) break;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      if (auto sequence = utf8_sequence_at(text, i)) {
        out.append(text.substr(i, sequence->length));
        i += sequence->length;
      } else {
        out += kReplacement;
        i += utf8_broken_length(text, i);
      }
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  out += '"';
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view key) {
  const bool comma = !first_;
  first_ = false;
  after_key_ = true;
  if (is_plain(key)) {
    if (comma) {
      append_pieces(out_, ',', '"', key, '"', ':');
    } else {
      append_pieces(out_, '"', key, '"', ':');
    }
    return *this;
  }
  if (comma) out_ += ',';
  append_json_string(out_, key);
  out_ += ':';
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_.append(std::string_view("null"));
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  out_.append(flag ? std::string_view("true") : std::string_view("false"));
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  before_value();
  append_json_float(out_, number, sign_);
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  before_value();
  append_integer(out_, number);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  before_value();
  append_integer(out_, number);
  return *this;
}

void JsonWriter::write_raw(const JsonValue& json) {
  before_value();
  write_raw_json(out_, json, sign_);
}

void write_json(JsonWriter& out, const Account& v) {
  out.begin_object()
      .member("id", v.id)
      .member("accountCode", v.account_code)
      .member("paperMoney", v.paper_money)
      .member("cashType", v.cash_type)
      .member("tradeAssetTypes", v.trade_asset_types)
      .member("currency", v.currency)
      .end_object();
}

void write_json(JsonWriter& out, const AccountMetrics& v) {
  out.begin_object()
      .member("availableFunds", v.available_funds)
      .member("openPl", v.open_pl)
      .member("equity", v.equity)
      .member("initialMargin", v.initial_margin)
      .member("maintenanceMargin", v.maintenance_margin)
      .member("netLiquidation", v.net_liquidation)
      .member("cashWithoutLoan", v.cash_without_loan)
      .member("stockBuyingPower", v.stock_buying_power)
      .member("settledFunds", v.settled_funds)
      .member("dayClosedPl", v.day_closed_pl)
      .member("dayNetPl", v.day_net_pl)
      .member("dayOpenPl", v.day_open_pl)
      .end_object();
}

void write_json(JsonWriter& out, const PositionKey& v) {
  out.begin_object()
      .member("instrumentId", v.instrument_id)
      .member("positionCode", v.position_code)
      .end_object();
}

void write_json(JsonWriter& out, const Position& v) {
  out.begin_object()
      .member("uid", v.uid)
      .member("accountId", v.account_id)
      .member("positionKey", v.position_key)
      .member("quantity", v.quantity)
      .member("cost", v.cost)
      .member("costBasis", v.cost_basis)
      .member("openCost", v.open_cost)
      .member("marginRate", v.margin_rate)
      .member("time", v.time)
      .member("modifiedTime", v.modified_time)
      .member("userLogin", v.user_login)
      .member("takeProfit", v.take_profit)
      .member("stopLoss", v.stop_loss)
      .member("symbol", v.symbol)
      .end_object();
}

void write_json(JsonWriter& out, const OrderLeg& v) {
  out.begin_object()
      .member("instrument", v.instrument)
      .member("positionEffect", v.position_effect)
      .member("price", v.price)
      .member("legRatio", v.leg_ratio)
      .member("quantity", v.quantity)
      .member("filledQuantity", v.filled_quantity)
      .member("remainingQuantity", v.remaining_quantity)
      .member("averagePrice", v.average_price)
      .end_object();
}

void write_json(JsonWriter& out, const Order& v) {
  out.begin_object()
      .member("account", v.account)
      .member("orderId", v.order_id)
      .member("orderCode", v.order_code)
      .member("version", v.version)
      .member("clientOrderId", v.client_order_id)
      .member("actionCode", v.action_code)
      .member("legCount", v.leg_count)
      .member("type", v.order_type)
      .member("instrument", v.instrument)
      .member("status", v.status)
      .member("finalStatus", v.final_status)
      .member("side", v.side)
      .member("tif", v.tif)
      .member("legs", v.legs)
      .member("issueTime", v.issue_time)
      .member("transactionTime", v.transaction_time)
      .member("orderChainId", v.order_chain_id)
      .member("quantity", v.quantity)
      .member("limitPrice", v.limit_price)
      .member("averagePrice", v.average_price)
      .member("filledQuantity", v.filled_quantity)
      .member("remainingQuantity", v.remaining_quantity)
      .member("timeInForce", v.time_in_force)
      .end_object();
}

void write_json(JsonWriter& out, const Instrument& v) {
  out.begin_object()
      .member("id", v.id)
      .member("symbol", v.symbol)
      .member("description", v.description)
      .member("type", v.instrument_type)
      .member("subtype", v.subtype)
      .member("currency", v.currency)
      .member("currencyPrecision", v.currency_precision)
      .member("precision", v.precision)
      .member("pipsSize", v.pips_size)
      .member("quantityIncrement", v.quantity_increment)
      .member("quantityPrecision", v.quantity_precision)
      .member("priceIncrement", v.price_increment)
      .member("lotSize", v.lot_size)
      .member("multiplier", v.multiplier)
      .member("open", v.open)
      .member("tradingHours", v.trading_hours)
      .member("additionalFields", v.additional_fields)
      .end_object();
}

void write_json(JsonWriter& out, const PriceQuote& v) {
  out.begin_object()
      .member("symbol", v.symbol)
      .member("bid", v.bid)
      .member("ask", v.ask)
      .member("last", v.last)
      .member("timestamp", v.timestamp)
      .end_object();
}

void write_json(JsonWriter& out, const ShortLocateQuote& v) {
  out.begin_object()
      .member("availableQuantity", v.available_quantity)
      .member("ratePerShare", v.rate_per_share)
      .member("totalCost", v.total_cost)
      .member("expiresAt", v.expires_at)
      .end_object();
}

void write_json(JsonWriter& out, ShortLocateStatus v) { out.value(json_text(v)); }

void write_json(JsonWriter& out, const ShortLocateRequest& v) {
  out.begin_object()
      .member("id", v.id)
      .member("symbol", v.symbol)
      .member("requestedQuantity", v.requested_quantity)
      .member("destination", v.destination)
      .member("status", v.status)
      .member("quote", v.quote)
      .member("createdAt", v.created_at)
      .end_object();
}

void write_json(JsonWriter& out, const AppState& v) {
  out.begin_object()
      .member("current_account", v.current_account)
      .member("accounts", v.accounts)
      .member("metrics", v.metrics)
      .member("positions", v.positions)
      .member("orders", v.orders)
      .member("instruments", v.instruments)
      .member("prices", v.prices)
      .member("connected", v.connected)
      .member("status", v.status)
      .member("short_locate_requests", v.short_locate_requests)
      .end_object();
}

std::string serialize(const Order& value) { return to_json(value); }

std::string compact_json(const JsonValue& value) {
  std::string out;
  write_raw_json(out, value, ExponentSign::WhenNegative);
  return out;
}

}  // namespace orvantix::core
