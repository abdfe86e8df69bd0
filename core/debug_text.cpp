// Diagnostic text of scalars, raw JSON values and every trading record.
#include "core/debug_text.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/float_digits.hpp"

namespace orvantix::core {

void debug_append(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Other control characters would garble a one-line diagnostic; bytes from 0x80 up
        // are left alone so UTF-8 text stays readable.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// NaN and the infinities are spelled out before shortest_digits is asked for digits.
void debug_append(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  auto digits = shortest_digits(value);
  const double magnitude = std::fabs(value);
  // Plain notation where it stays short; very large and very small numbers get an exponent
  // so that 1e300 does not become three hundred digits.
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    out += plain_decimal(*digits);
    return;
  }
  out += exponent_decimal(*digits);
}

// The integer overloads write plain decimal with no grouping or sign padding.
void debug_append(std::string& out, std::int64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
void debug_append(std::string& out, std::int32_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
void debug_append(std::string& out, std::uint64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
void debug_append(std::string& out, bool value) { out += value ? "true" : "false"; }

// Scalars are wrapped as Kind( ... ), which is closed by the ')' at the end. Null and discarded
// values are written bare. Arrays, objects and binary return early with their own brackets, so
// they never get that ')'.
void debug_append(std::string& out, const JsonValue& value) {
  using Type = JsonValue::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: out += "Null"; return;
    case Type::boolean:
      out += "Bool(";
      debug_append(out, value.get<bool>());
      break;
    case Type::number_integer:
      out += "Number(";
      debug_append(out, value.get<std::int64_t>());
      break;
    case Type::number_unsigned:
      out += "Number(";
      debug_append(out, value.get<std::uint64_t>());
      break;
    case Type::number_float:
      out += "Number(";
      debug_append(out, value.get<double>());
      break;
    case Type::string:
      out += "String(";
      debug_append(out, value.get_ref<const std::string&>());
      break;
    case Type::array: {
      out += "Array [";
      bool first = true;
      // Elements recurse through this overload, so [1,"a"] becomes Array [Number(1), String("a")].
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        debug_append(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += "Object {";
      bool first = true;
      // Keys are quoted through the string overload, so {"k":true} becomes Object {"k":
      // Bool(true)}. Members appear in the order items() yields them.
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ", ";
        first = false;
        debug_append(out, key);
        out += ": ";
        debug_append(out, element);
      }
      out += '}';
      return;
    }
    case Type::binary: {
      out += "Binary [";
      const auto& bytes = value.get_binary();
      // Each byte is written as an unsigned number, so bytes 0x01 and 0xff become Binary [1, 255].
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        debug_append(out, static_cast<std::uint64_t>(bytes[i]));
      }
      out += ']';
      return;
    }
  }
  // Only the boolean, number and string cases reach this line.
  out += ')';
}

// Only fields named in these calls appear, in this order. A field added to Account stays out of
// the text until a .field call is added here, and the same holds for every record below.
void debug_append(std::string& out, const Account& v) {
  DebugStruct(out, "Account")
      .field("id", v.id)
      .field("account_code", v.account_code)
      .field("paper_money", v.paper_money)
      .field("cash_type", v.cash_type)
      .field("trade_asset_types", v.trade_asset_types)
      .field("currency", v.currency)
      .finish();
}

void debug_append(std::string& out, const AccountMetrics& v) {
  DebugStruct(out, "AccountMetrics")
      .field("available_funds", v.available_funds)
      .field("open_pl", v.open_pl)
      .field("equity", v.equity)
      .field("initial_margin", v.initial_margin)
      .field("maintenance_margin", v.maintenance_margin)
      .field("net_liquidation", v.net_liquidation)
      .field("cash_without_loan", v.cash_without_loan)
      .field("stock_buying_power", v.stock_buying_power)
      .field("settled_funds", v.settled_funds)
      .field("day_closed_pl", v.day_closed_pl)
      .field("day_net_pl", v.day_net_pl)
      .field("day_open_pl", v.day_open_pl)
      .finish();
}

void debug_append(std::string& out, const PositionKey& v) {
  DebugStruct(out, "PositionKey")
      .field("instrument_id", v.instrument_id)
      .field("position_code", v.position_code)
      .finish();
}

// position_key is itself a record and has its own overload above.
void debug_append(std::string& out, const Position& v) {
  DebugStruct(out, "Position")
      .field("uid", v.uid)
      .field("account_id", v.account_id)
      .field("position_key", v.position_key)
      .field("quantity", v.quantity)
      .field("cost", v.cost)
      .field("cost_basis", v.cost_basis)
      .field("open_cost", v.open_cost)
      .field("margin_rate", v.margin_rate)
      .field("time", v.time)
      .field("modified_time", v.modified_time)
      .field("user_login", v.user_login)
      .field("take_profit", v.take_profit)
      .field("stop_loss", v.stop_loss)
      .field("symbol", v.symbol)
      .finish();
}

void debug_append(std::string& out, const OrderLeg& v) {
  DebugStruct(out, "OrderLeg")
      .field("instrument", v.instrument)
      .field("position_effect", v.position_effect)
      .field("price", v.price)
      .field("leg_ratio", v.leg_ratio)
      .field("quantity", v.quantity)
      .field("filled_quantity", v.filled_quantity)
      .field("remaining_quantity", v.remaining_quantity)
      .field("average_price", v.average_price)
      .finish();
}

// legs holds OrderLeg records, which have their own overload above. The call order here fixes the
// order in which fields appear in the diagnostic.
void debug_append(std::string& out, const Order& v) {
  DebugStruct(out, "Order")
      .field("account", v.account)
      .field("order_id", v.order_id)
      .field("order_code", v.order_code)
      .field("version", v.version)
      .field("client_order_id", v.client_order_id)
      .field("action_code", v.action_code)
      .field("leg_count", v.leg_count)
      .field("order_type", v.order_type)
      .field("instrument", v.instrument)
      .field("status", v.status)
      .field("final_status", v.final_status)
      .field("side", v.side)
      .field("tif", v.tif)
      .field("legs", v.legs)
      .field("issue_time", v.issue_time)
      .field("transaction_time", v.transaction_time)
      .field("order_chain_id", v.order_chain_id)
      .field("quantity", v.quantity)
      .field("limit_price", v.limit_price)
      .field("average_price", v.average_price)
      .field("filled_quantity", v.filled_quantity)
      .field("remaining_quantity", v.remaining_quantity)
      .field("time_in_force", v.time_in_force)
      .field("instruments", v.instruments)
      .field("created_time", v.created_time)
      .field("modified_time", v.modified_time)
      .field("last_fill_time", v.last_fill_time)
      .finish();
}

void debug_append(std::string& out, const Instrument& v) {
  DebugStruct(out, "Instrument")
      .field("id", v.id)
      .field("symbol", v.symbol)
      .field("description", v.description)
      .field("instrument_type", v.instrument_type)
      .field("subtype", v.subtype)
      .field("currency", v.currency)
      .field("currency_precision", v.currency_precision)
      .field("precision", v.precision)
      .field("pips_size", v.pips_size)
      .field("quantity_increment", v.quantity_increment)
      .field("quantity_precision", v.quantity_precision)
      .field("price_increment", v.price_increment)
      .field("lot_size", v.lot_size)
      .field("multiplier", v.multiplier)
      .field("open", v.open)
      .field("trading_hours", v.trading_hours)
      .field("additional_fields", v.additional_fields)
      .finish();
}

void debug_append(std::string& out, const PriceQuote& v) {
  DebugStruct(out, "PriceQuote")
      .field("symbol", v.symbol)
      .field("bid", v.bid)
      .field("ask", v.ask)
      .field("last", v.last)
      .field("timestamp", v.timestamp)
      .finish();
}

// ShortLocateRequest lists this record as its quote field.
void debug_append(std::string& out, const ShortLocateQuote& v) {
  DebugStruct(out, "ShortLocateQuote")
      .field("available_quantity", v.available_quantity)
      .field("rate_per_share", v.rate_per_share)
      .field("total_cost", v.total_cost)
      .field("expires_at", v.expires_at)
      .finish();
}

// The status is written as its bare debug_name, with no quotes and no record wrapper, so inside
// ShortLocateRequest the status field shows just that name.
void debug_append(std::string& out, ShortLocateStatus value) { out += debug_name(value); }

void debug_append(std::string& out, const ShortLocateRequest& v) {
  DebugStruct(out, "ShortLocateRequest")
      .field("id", v.id)
      .field("symbol", v.symbol)
      .field("requested_quantity", v.requested_quantity)
      .field("destination", v.destination)
      .field("status", v.status)
      .field("quote", v.quote)
      .field("created_at", v.created_at)
      .finish();
}

void debug_append(std::string& out, const DxTradeSuggest& v) {
  DebugStruct(out, "DxTradeSuggest")
      .field("id", v.id)
      .field("name", v.name)
      .field("description", v.description)
      .field("suggestion_type", v.suggestion_type)
      .finish();
}

}  // namespace orvantix::core
