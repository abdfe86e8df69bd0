// Reading the trading records from the DXtrade server's JSON.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.hpp"  // string_or_number, number_or_none, the field kinds
#include "core/records.hpp"

namespace orvantix::core {

// The record readers, for nesting in other records (kind::Nested<kOrderReader>) and lists.
extern const RecordReader<OrderLeg> kOrderLegReader;
extern const RecordReader<Order> kOrderReader;
extern const RecordReader<PositionKey> kPositionKeyReader;
extern const RecordReader<Position> kPositionReader;
extern const RecordReader<Instrument> kInstrumentReader;
extern const RecordReader<AccountMetrics> kAccountMetricsReader;

// One record from a parsed JSON object or array. The error is the failure text ("invalid type:
// null, expected struct Order", ...). A null value fails: a record is wanted.
std::expected<Order, std::string> read_order(const JsonValue& value);
std::expected<Position, std::string> read_position(const JsonValue& value);
std::expected<Instrument, std::string> read_instrument(const JsonValue& value);
std::expected<AccountMetrics, std::string> read_account_metrics(const JsonValue& value);

// Account metrics where they are optional: null gives none.
std::expected<std::optional<AccountMetrics>, std::string> read_optional_account_metrics(
    const JsonValue& value);

// A JSON array of records, in array order; the first element that fails fails the list.
// Anything but an array fails, expected "a sequence".
std::expected<std::vector<Order>, std::string> read_orders(const JsonValue& value);
std::expected<std::vector<Position>, std::string> read_positions(const JsonValue& value);
std::expected<std::vector<Instrument>, std::string> read_instruments(const JsonValue& value);

// One instrument from the text of a response. A key of the instrument given twice fails with
// "duplicate field `{}`"; every failure ends in " at line {} column {}".
std::expected<Instrument, std::string> read_instrument_text(std::string_view text);

}  // namespace orvantix::core
