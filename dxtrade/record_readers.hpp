// Reading the trading records (orders, positions, instruments, account metrics) from the DXtrade
// server's JSON.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.hpp"  // RecordReader
#include "core/records.hpp"

namespace orvantix::dxtrade {

// The record readers, for nesting in other records (kind::Nested<kOrderReader>) and lists.
extern const core::RecordReader<core::OrderLeg> kOrderLegReader;
extern const core::RecordReader<core::Order> kOrderReader;
extern const core::RecordReader<core::PositionKey> kPositionKeyReader;
extern const core::RecordReader<core::Position> kPositionReader;
extern const core::RecordReader<core::Instrument> kInstrumentReader;
extern const core::RecordReader<core::AccountMetrics> kAccountMetricsReader;

// One record from a parsed JSON object or array. The error is the failure text ("invalid type:
// null, expected struct Order", ...). A null value fails: a record is wanted.
std::expected<core::Order, std::string> read_order(const core::JsonValue& value);
std::expected<core::Position, std::string> read_position(const core::JsonValue& value);
std::expected<core::Instrument, std::string> read_instrument(const core::JsonValue& value);
std::expected<core::AccountMetrics, std::string> read_account_metrics(const core::JsonValue& value);

// Account metrics where they are optional: null gives none.
std::expected<std::optional<core::AccountMetrics>, std::string> read_optional_account_metrics(
    const core::JsonValue& value);

// A JSON array of records, in array order; the first element that fails fails the list.
// Anything but an array fails, expected "a sequence".
std::expected<std::vector<core::Order>, std::string> read_orders(const core::JsonValue& value);
std::expected<std::vector<core::Position>, std::string> read_positions(
    const core::JsonValue& value);
std::expected<std::vector<core::Instrument>, std::string> read_instruments(
    const core::JsonValue& value);

// One instrument from the text of a response. A key of the instrument given twice fails with
// "duplicate field `{}`"; every failure ends in " at line {} column {}".
std::expected<core::Instrument, std::string> read_instrument_text(std::string_view text);

}  // namespace orvantix::dxtrade
