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

}  // namespace

void json_write_detail::key_literal_needs_escaping() {}

void append_json_float(std::string& out, double value, ExponentSign sign) {
  JsonWriter(out, sign).value(value);
}

void append_json_string(std::string& out, std::string_view text) { JsonWriter(out).value(text); }

void JsonWriter::grow(std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
  // Doubling, or up to the room the caller reserved, whichever is more; the new bytes are
  // written before the buffer is next settled.
  const std::size_t size = std::max({used + n, out_.capacity(), 2 * out_.size(), used + 256});
  out_.resize_and_overwrite(size, [](char*, std::size_t length) { return length; });
  at_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void JsonWriter::settle() {
  if (at_ != end_) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
    out_.resize_and_overwrite(used, [](char*, std::size_t length) { return length; });
  }
  // The caller may change the buffer before the next value: that one starts from its end.
  at_ = out_.data() + out_.size();
  end_ = at_;
}

JsonWriter& JsonWriter::key(std::string_view key) {
  if (!first_) put(',');
  first_ = false;
  after_key_ = true;
  put_string(key);
  put(':');
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  before_value();
  char* at = room(24);
  at_ = std::to_chars(at, at + 24, number).ptr;
  return after_value();
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  before_value();
  char* at = room(24);
  at_ = std::to_chars(at, at + 24, number).ptr;
  return after_value();
}

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kTopBits = 0x8080808080808080;

// The top bit set in some lane when one of the eight bytes of `word` is below `limit` (at most
// 0x80). A borrow may mark a further lane only from a lane that is itself below, so whether
// any is marked is exact.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint64_t limit) {
  return (word - kEveryByte * limit) & ~word & kTopBits;
}

// True when one of the eight bytes in `word` is not plain: a control character, a quote, a
// backslash or a byte of a longer UTF-8 sequence.
constexpr bool needs_escaping(std::uint64_t word) {
  const std::uint64_t marks = bytes_below(word, 0x20) | bytes_below(word ^ (kEveryByte * '"'), 1) |
                              bytes_below(word ^ (kEveryByte * '\\'), 1) | (word & kTopBits);
  return marks != 0;
}

}  // namespace

void JsonWriter::put_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most texts need nothing escaped: they are copied eight bytes at a time, each word checked
  // as it goes, into room taken at once for the text and its quotes.
  char* at = room(text.size() + 2);
  *at++ = '"';
  const char* from = text.data();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + i, 8);
    if (needs_escaping(word)) break;
    std::memcpy(at + i, &word, 8);
  }
  for (; i < text.size() && kPlainByte[static_cast<unsigned char>(from[i])]; ++i) at[i] = from[i];
  at_ = at + i;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kPlainByte[byte]) {
      std::size_t end = i;
      while (end < text.size() && kPlainByte[static_cast<unsigned char>(text[end])]) ++end;
      put(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (byte >= 0x80) {
      if (auto sequence = utf8_sequence_at(text, i)) {
        put(text.substr(i, sequence->length));
        i += sequence->length;
      } else {
        put(kReplacement);
        i += utf8_broken_length(text, i);
      }
      continue;
    }
    switch (byte) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\t': put("\\t"); break;
      case '\n': put("\\n"); break;
      case '\f': put("\\f"); break;
      case '\r': put("\\r"); break;
      default: {
        // The other control characters; every other byte below 0x80 is plain.
        const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        put(std::string_view(escape, sizeof escape));
      }
    }
    ++i;
  }
  put('"');
}

namespace {

// The plain-range text of `value` when it has at most kShortFractionDigits fraction digits,
// found without the general shortest-digits search; false (nothing written) otherwise.
//
// Why it is the same text: with r = round(|v| * 10^k) and |v| * 10^k below 2^49, r / 10^k is
// a quotient of two exact doubles, so the division rounds it correctly: when it gives |v|
// back, the decimal r * 10^-k reads back as v. At that size fewer than a quarter of an
// integer separates the values that read back as v, so r is the only candidate with k
// fraction digits, and neither the rounded product nor its rounding can miss it. The first k
// that works is the fewest fraction digits, the integer part being that of v: the shortest
// text, which is the standard library's.
constexpr int kShortFractionDigits = 8;
constexpr double kPowersOfTen[kShortFractionDigits + 1] = {1,   10,  100, 1e3, 1e4,
                                                           1e5, 1e6, 1e7, 1e8};
constexpr double kShortDecimalLimit = 562949953421312.0;  // 2^49

bool put_short_decimal(char*& at, double value) {
  const double magnitude = std::fabs(value);
  for (int k = 0; k <= kShortFractionDigits; ++k) {
    const double scaled = magnitude * kPowersOfTen[k];
    if (scaled >= kShortDecimalLimit) return false;
    // Below 2^49 a truncated conversion rounds well enough: a candidate lies within an eighth,
    // so a product further from its integer needs no division to be ruled out.
    const double whole = static_cast<double>(static_cast<std::int64_t>(scaled + 0.5));
    if (std::fabs(scaled - whole) > 0.25 || whole / kPowersOfTen[k] != magnitude) continue;
    char digits[20];
    char* digits_end =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(whole)).ptr;
    const auto length = static_cast<int>(digits_end - digits);
    if (std::signbit(value)) *at++ = '-';
    if (k == 0) {
      at = std::copy(digits, digits_end, at);
      *at++ = '.';
      *at++ = '0';
    } else if (length > k) {
      at = std::copy(digits, digits_end - k, at);
      *at++ = '.';
      at = std::copy(digits_end - k, digits_end, at);
    } else {
      *at++ = '0';
      *at++ = '.';
      at = std::fill_n(at, k - length, '0');
      at = std::copy(digits, digits_end, at);
    }
    return true;
  }
  return false;
}

}  // namespace

void JsonWriter::put_float(double value) {
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
    // The plain range: the shortest round-trip digits in fixed notation are the same digits
    // put in place (below 1e16 a double's spacing is at most 2, so no integer digit can be
    // dropped), written straight into the output. At most a sign, 16 integer digits, a point
    // and 21 fraction digits (1e-5 has four zeros before 17 significant digits), then ".0".
    constexpr std::size_t kLongest = 48;
    char* at = room(kLongest);
    if (put_short_decimal(at, value)) {
      at_ = at;
      return;
    }
    char* end = std::to_chars(at, at + kLongest, value, std::chars_format::fixed).ptr;
    if (std::find(at, end, '.') == end) {
      *end++ = '.';
      *end++ = '0';
    }
    at_ = end;
    return;
  }
  const auto digits = shortest_digits(value);
  if (!digits) {
    put("null");
    return;
  }
  // point p: value = 0.d1d2... * 10^p, so magnitude in [1e-5, 1e16) is p in [-4, 16].
  if (digits->point > -5 && digits->point <= 16) {
    put(plain_decimal(*digits));
    return;
  }
  put(exponent_decimal(*digits, sign_));
}

void JsonWriter::put_raw(const JsonValue& value) {
  using Type = JsonValue::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: put("null"); return;
    case Type::boolean:
      put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
      return;
    case Type::number_integer: {
      char* at = room(24);
      at_ = std::to_chars(at, at + 24, value.get<std::int64_t>()).ptr;
      return;
    }
    case Type::number_unsigned: {
      char* at = room(24);
      at_ = std::to_chars(at, at + 24, value.get<std::uint64_t>()).ptr;
      return;
    }
    case Type::number_float: put_float(value.get<double>()); return;
    case Type::string: put_string(value.get_ref<const std::string&>()); return;
    case Type::binary: {
      // Never produced by the parser; written as its bytes so that writing cannot fail.
      put('[');
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) put(',');
        first = false;
        char* at = room(4);
        at_ = std::to_chars(at, at + 4, static_cast<unsigned>(byte)).ptr;
      }
      put(']');
      return;
    }
    case Type::array: {
      put('[');
      bool first = true;
      for (const auto& element : value.get_ref<const JsonValue::array_t&>()) {
        if (!first) put(',');
        first = false;
        put_raw(element);
      }
      put(']');
      return;
    }
    case Type::object: {
      // The object's map keeps its keys in ascending byte order.
      put('{');
      bool first = true;
      for (const auto& [key, element] : value.get_ref<const JsonValue::object_t&>()) {
        if (!first) put(',');
        first = false;
        put_string(key);
        put(':');
        put_raw(element);
      }
      put('}');
      return;
    }
  }
  put("null");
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

void write_json(JsonWriter& out, const AppState& v) { write_json(out, v, section::kAll); }

void write_json(JsonWriter& out, const AppState& v, StateSections sections) {
  const auto has = [sections](StateSections one) { return (sections & one) != 0; };
  out.begin_object();
  if (has(section::kCurrentAccount)) out.member("current_account", v.current_account);
  if (has(section::kAccounts)) out.member("accounts", v.accounts);
  if (has(section::kMetrics)) out.member("metrics", v.metrics);
  if (has(section::kPositions)) out.member("positions", v.positions);
  if (has(section::kOrders)) out.member("orders", v.orders);
  if (has(section::kInstruments)) out.member("instruments", v.instruments);
  if (has(section::kPrices)) out.member("prices", v.prices);
  if (has(section::kConnected)) out.member("connected", v.connected);
  if (has(section::kStatus)) out.member("status", v.status);
  if (has(section::kShortLocateRequests))
    out.member("short_locate_requests", v.short_locate_requests);
  out.end_object();
}

std::string serialize(const Order& value) { return to_json(value); }

std::string compact_json(const JsonValue& value) {
  std::string out;
  JsonWriter(out, ExponentSign::WhenNegative).value(value);
  return out;
}

}  // namespace orvantix::core
