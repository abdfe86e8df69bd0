// Reading the trading records from the DXtrade server's JSON, JSON text parsing, and epoch times.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The deepest nesting of arrays and objects any JSON text from outside may have. Writing,
// copying, comparing and printing JSON values recurse once per level, so a hostile text of
// nested brackets must be refused before it reaches them.
inline constexpr std::size_t kMaxJsonDepth = 128;

// True when arrays and objects in `value` nest more than `limit` levels deep (`[]` and `{}`
// are one level, a scalar none): the same count parse_json_text refuses at. For values that
// did not come through it. Walks without recursion, so a value of any depth may be asked,
// and stops at the first level past the limit.
bool nested_deeper_than(const JsonValue& value, std::size_t limit = kMaxJsonDepth);

// nlohmann's reader takes a NUL byte for the end of its input, so a text that goes on past one
// would read as the value before it. JSON allows no NUL byte outside a string (inside one it
// fails as an unescaped control character), so every reader of text from outside refuses a
// text that holds one, with this message.
inline constexpr std::string_view kNulInJsonText =
    "syntax error while parsing value - unexpected NUL byte; expected end of input";

// How parse_json_text treats a key met twice in one object.
enum class RepeatedKey {
  Fail,           // in any object
  FailOutermost,  // in the outermost object only; nested objects keep the last value
  KeepLast,       // never fails; the last value stands
};

// Parses one JSON value (white space around it allowed, nothing else). Failures: the parser's
// syntax errors, kNulInJsonText, "duplicate field `{}`" and "nesting deeper than 128 levels"
// (kMaxJsonDepth), each ending in " at line {} column {}". Never throws.
std::expected<JsonValue, std::string> parse_json_text(std::string_view text,
                                                      RepeatedKey repeated = RepeatedKey::Fail);

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" in UTC: the count is cut to whole seconds toward
// zero, on the proleptic Gregorian calendar without leap seconds. Years outside 0..9999 carry
// a sign and at least four digits ("+10000", "-0001"); outside the years -32767..32767 the
// text is empty.
std::string format_epoch_ms(std::int64_t milliseconds);

}  // namespace orvantix::core
