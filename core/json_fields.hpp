// Field kinds for reading records out of JSON, their failure texts, and the table-driven record
// reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace orvantix::core {

// Every read yields its value or one failure text; nothing partial survives a failure.
template <class T>
using ReadResult = std::expected<T, std::string>;
using ReadStatus = std::expected<void, std::string>;

// ---- Failure texts --------------------------------------------------------------------------

// What the failure texts call a value: "null", "boolean `true`", "integer `5`",
// "floating point `3.0`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);
// "invalid type: {value}, expected {expected}"
std::string invalid_type(const JsonValue& value, std::string_view expected);
// "invalid value: {value}, expected {expected}"
std::string invalid_value(const JsonValue& value, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "duplicate field `{key}`"
std::string duplicate_field(std::string_view key);

// ---- The two lenient readers ------------------------------------------------------------------

// An id that the server sends either as text or as a number. Null gives none; a string itself;
// an integer its digits; a float its shortest round-trip text (123.0, 1e16, 1.5e-7); true,
// false, an array or an object its compact JSON text. Never fails.
std::optional<std::string> string_or_number(const JsonValue& value);

// Any JSON number as a 64-bit float (an integer to the nearest float); anything else, the
// string "NaN" included, gives none. Never fails.
std::optional<double> number_or_none(const JsonValue& value);

// ---- Field kinds ------------------------------------------------------------------------------
//
// A kind reads one present JSON value. `Value` is what it yields; `read` fails with the
// texts above. Kinds with `kLenient` never fail and may yield none (`read_lenient`); they fit
// only optional fields. Null is handled by the field mode (below), not by the kind, so a
// kind's `read` of null is the failure that a required or defaulted field gives for null.
namespace kind {

// A JSON string, unchanged; expected "a string".
struct Text {
  using Value = std::string;
  static ReadResult<std::string> read(const JsonValue& value);
};

// string_or_number; never fails.
struct StringOrNumber {
  using Value = std::string;
  static constexpr bool kLenient = true;
  static std::optional<std::string> read_lenient(const JsonValue& value) {
    return string_or_number(value);
  }
};

// Any JSON number as a 64-bit float; expected "f64".
struct F64 {
  using Value = double;
  static ReadResult<double> read(const JsonValue& value);
};

// number_or_none; never fails.
struct LenientF64 {
  using Value = double;
  static constexpr bool kLenient = true;
  static std::optional<double> read_lenient(const JsonValue& value) {
    return number_or_none(value);
  }
};

// A JSON integer within 64 signed bits; expected "i64". A larger positive integer is an
// invalid value; a fraction, an exponent or an integer beyond 64 bits (held as a float) is an
// invalid type.
struct I64 {
  using Value = std::int64_t;
  static ReadResult<std::int64_t> read(const JsonValue& value);
};

// A JSON integer within 32 signed bits; expected "i32"; any integer outside is an invalid
// value, a float an invalid type.
struct I32 {
  using Value = std::int32_t;
  static ReadResult<std::int32_t> read(const JsonValue& value);
};

// true or false; expected "a boolean".
struct Bool {
  using Value = bool;
  static ReadResult<bool> read(const JsonValue& value);
};

// Any JSON value, held whole (null included when the field mode passes it on). Never fails.
struct Raw {
  using Value = JsonValue;
  static ReadResult<JsonValue> read(const JsonValue& value) { return value; }
};

// A JSON object whose values are all strings; expected "a map", a non-string value (null
// included) expected "a string".
struct Map {
  using Value = TextMap;
  static ReadResult<TextMap> read(const JsonValue& value);
};

// A JSON array whose elements are each read by `Element` (null elements included, so a null
// element fails unless the element kind takes null); expected "a sequence".
template <class Element>
struct ListOf {
  using Value = std::vector<typename Element::Value>;
  static ReadResult<Value> read(const JsonValue& value);
};

using TextList = ListOf<Text>;

}  // namespace kind

// ---- Records ----------------------------------------------------------------------------------

// How a field treats a missing key and null.
enum class FieldMode {
  Optional,   // absent or null leaves none; the member is std::optional
  Defaulted,  // absent keeps the record's initial value; null is read by the kind
  Required,   // absent fails with "missing field"; null is read by the kind
};

template <class Record>
struct FieldReader {
  std::string_view key;  // compared whole, byte for byte
  FieldMode mode = FieldMode::Optional;
  ReadStatus (*read)(const JsonValue& value, Record& into) = nullptr;
};

// A record's reader: its name in failure texts ("struct Order"), its fields in declaration
// order (which is also the element order of the record's array form), and how many leading
// elements the array form needs (0: an empty array reads as a record with every field unset).
template <class Record>
struct RecordReader {
  using RecordType = Record;
  std::string_view name;
  std::span<const FieldReader<Record>> fields;
  std::size_t needed_elements = 0;
};

// Reads a record from a JSON object (keys matched exactly, unknown keys skipped, first failure
// ends the read, then required fields not met fail in declaration order) or from a JSON array
// (elements are the fields in order; too few needed elements fails "invalid length {n},
// expected {name} with {count} elements"; more elements than fields fails "invalid length {n},
// expected fewer elements in array"). Any other value fails as an invalid type, expected the
// record's name.
template <class Record>
ReadResult<Record> read_record(const JsonValue& value, const RecordReader<Record>& reader);

// Reads a record straight from JSON text, in text order: a key of the record, or of a record
// nested in it, met twice in one object fails with "duplicate field `{}`" (other keys may
// repeat, and text maps and raw values keep the last value). Every failure, the JSON syntax
// errors included, ends in " at line {} column {}", the place of the last character read: the
// end of the outermost member's value, the repeated key for a duplicate, or the closing
// bracket for a missing field or a length error.
template <class Record>
ReadResult<Record> read_record_text(std::string_view text, const RecordReader<Record>& reader);

namespace kind {

// A nested record read by `Reader` (an object with static storage); expected its name.
template <const auto& Reader>
struct Nested {
  using Value = typename std::remove_cvref_t<decltype(Reader)>::RecordType;
  static ReadResult<Value> read(const JsonValue& value) { return read_record(value, Reader); }
};

}  // namespace kind

// ---- Building field tables --------------------------------------------------------------------
//
//   inline constexpr FieldReader<Quote> kQuoteFields[] = {
//       optional_field<kind::Text, &Quote::symbol>("symbol"),
//       required_field<kind::I64, &Quote::id>("id"),
//       defaulted_field<kind::F64, &Quote::price>("price"),
//   };
//   inline constexpr RecordReader<Quote> kQuoteReader{"struct Quote", kQuoteFields};

namespace fields_detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <class K>
concept LenientKind = requires {
  K::kLenient;
};

template <class Kind, auto Member>
ReadStatus read_optional(const JsonValue& value,
                         typename MemberOf<decltype(Member)>::Record& into) {
  auto& member = into.*Member;
  if (value.is_null()) {
    member.reset();
    return {};
  }
  if constexpr (LenientKind<Kind>) {
    member = Kind::read_lenient(value);
  } else {
    auto read = Kind::read(value);
    if (!read) return std::unexpected(std::move(read.error()));
    member = std::move(*read);
  }
  return {};
}

template <class Kind, auto Member>
ReadStatus read_plain(const JsonValue& value, typename MemberOf<decltype(Member)>::Record& into) {
  static_assert(!LenientKind<Kind>, "a lenient kind fits only an optional field");
  auto read = Kind::read(value);
  if (!read) return std::unexpected(std::move(read.error()));
  into.*Member = std::move(*read);
  return {};
}

}  // namespace fields_detail

template <class Kind, auto Member>
constexpr FieldReader<typename fields_detail::MemberOf<decltype(Member)>::Record> optional_field(
    std::string_view key) {
  return {key, FieldMode::Optional, &fields_detail::read_optional<Kind, Member>};
}

template <class Kind, auto Member>
constexpr FieldReader<typename fields_detail::MemberOf<decltype(Member)>::Record> defaulted_field(
    std::string_view key) {
  return {key, FieldMode::Defaulted, &fields_detail::read_plain<Kind, Member>};
}

template <class Kind, auto Member>
constexpr FieldReader<typename fields_detail::MemberOf<decltype(Member)>::Record> required_field(
    std::string_view key) {
  return {key, FieldMode::Required, &fields_detail::read_plain<Kind, Member>};
}

// ---- Implementation of the templates ----------------------------------------------------------

namespace fields_detail {

// "struct X with N elements" (or "1 element").
std::string with_elements(std::string_view name, std::size_t count);

// Receives the parts of a JSON text's outermost value as each completes, in text order. A
// failure returned by any call ends the scan; scan_record_text adds the place to it.
class RecordTextSink {
 public:
  virtual ~RecordTextSink() = default;
  // The outermost value is an object: per member, key as soon as the key is read, then member
  // with its value; object_end after the last.
  virtual ReadStatus key(std::string_view key) = 0;
  virtual ReadStatus member(std::string_view key, const JsonValue& value) = 0;
  virtual ReadStatus object_end() = 0;
  // The outermost value is an array: one call per element, then array_end with the length.
  virtual ReadStatus element(std::size_t index, const JsonValue& value) = 0;
  virtual ReadStatus array_end(std::size_t length) = 0;
  // The outermost value is neither.
  virtual ReadStatus scalar(const JsonValue& value) = 0;
};

ReadStatus scan_record_text(std::string_view text, RecordTextSink& sink);

template <class Record>
std::size_t field_index(const RecordReader<Record>& reader, std::string_view key) {
  for (std::size_t i = 0; i < reader.fields.size(); ++i) {
    if (reader.fields[i].key == key) return i;
  }
  return reader.fields.size();
}

// Fields met so far; records have at most 64 fields.
struct MetFields {
  std::uint64_t bits = 0;
  bool test(std::size_t i) const { return (bits >> i) & 1U; }
  void set(std::size_t i) { bits |= std::uint64_t{1} << i; }
};

// While read_record_text runs, the keys that nested objects of the text held twice: the
// parsed value keeps only the last, so nested records look here to refuse their own fields
// given twice, and name the place of the repeat.
struct TextRepeat {
  const JsonValue::object_t* object;
  std::string key;
  std::size_t place;
};
struct TextContext {
  std::vector<TextRepeat> repeats;
  std::optional<std::size_t> failure_place;
};
// Non-null only on the thread that runs read_record_text, while it runs.
TextContext* text_context();

template <class Record>
ReadStatus check_repeats(const JsonValue& object, const RecordReader<Record>& reader) {
  TextContext* context = text_context();
  if (context == nullptr || context->repeats.empty()) return {};
  const auto* id = object.get_ptr<const JsonValue::object_t*>();
  for (const auto& repeat : context->repeats) {
    if (repeat.object == id && field_index(reader, repeat.key) < reader.fields.size()) {
      context->failure_place = repeat.place;
      return std::unexpected(duplicate_field(repeat.key));
    }
  }
  return {};
}

template <class Record>
ReadStatus check_required(const RecordReader<Record>& reader, const MetFields& met) {
  for (std::size_t i = 0; i < reader.fields.size(); ++i) {
    if (reader.fields[i].mode == FieldMode::Required && !met.test(i)) {
      return std::unexpected(missing_field(reader.fields[i].key));
    }
  }
  return {};
}

template <class Record>
ReadStatus check_array_length(const RecordReader<Record>& reader, std::size_t length) {
  if (length < reader.needed_elements) {
    return std::unexpected(
        invalid_length(length, with_elements(reader.name, reader.fields.size())));
  }
  if (length > reader.fields.size()) {
    return std::unexpected(invalid_length(length, "fewer elements in array"));
  }
  return {};
}

template <class Record>
class TextRecordSink final : public RecordTextSink {
 public:
  explicit TextRecordSink(const RecordReader<Record>& reader) : reader_(reader) {}

  ReadStatus key(std::string_view key) override {
    current_ = field_index(reader_, key);
    if (current_ == reader_.fields.size()) return {};
    if (met_.test(current_)) return std::unexpected(duplicate_field(key));
    met_.set(current_);
    return {};
  }
  ReadStatus member(std::string_view, const JsonValue& value) override {
    if (current_ == reader_.fields.size()) return {};
    return reader_.fields[current_].read(value, record_);
  }
  ReadStatus object_end() override { return check_required(reader_, met_); }
  ReadStatus element(std::size_t index, const JsonValue& value) override {
    if (index >= reader_.fields.size()) return {};  // reported with the length at the end
    return reader_.fields[index].read(value, record_);
  }
  ReadStatus array_end(std::size_t length) override { return check_array_length(reader_, length); }
  ReadStatus scalar(const JsonValue& value) override {
    return std::unexpected(invalid_type(value, reader_.name));
  }

  Record take() { return std::move(record_); }

 private:
  const RecordReader<Record>& reader_;
  Record record_{};
  MetFields met_;
  std::size_t current_ = 0;
};

}  // namespace fields_detail

template <class Record>
ReadResult<Record> read_record(const JsonValue& value, const RecordReader<Record>& reader) {
  Record record{};
  if (value.is_object()) {
    if (auto repeats = fields_detail::check_repeats(value, reader); !repeats) {
      return std::unexpected(std::move(repeats.error()));
    }
    fields_detail::MetFields met;
    for (const auto& [key, member] : value.get_ref<const JsonValue::object_t&>()) {
      const std::size_t i = fields_detail::field_index(reader, key);
      if (i == reader.fields.size()) continue;
      met.set(i);
      if (auto read = reader.fields[i].read(member, record); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    if (auto required = fields_detail::check_required(reader, met); !required) {
      return std::unexpected(std::move(required.error()));
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t count = std::min(value.size(), reader.fields.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto read = reader.fields[i].read(value[i], record); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    if (auto length = fields_detail::check_array_length(reader, value.size()); !length) {
      return std::unexpected(std::move(length.error()));
    }
    return record;
  }
  return std::unexpected(invalid_type(value, reader.name));
}

template <class Record>
ReadResult<Record> read_record_text(std::string_view text, const RecordReader<Record>& reader) {
  fields_detail::TextRecordSink<Record> sink(reader);
  if (auto scanned = fields_detail::scan_record_text(text, sink); !scanned) {
    return std::unexpected(std::move(scanned.error()));
  }
  return sink.take();
}

template <class Element>
ReadResult<typename kind::ListOf<Element>::Value> kind::ListOf<Element>::read(
    const JsonValue& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  Value list;
  list.reserve(value.size());
  for (const auto& element : value) {
    auto read = Element::read(element);
    if (!read) return std::unexpected(std::move(read.error()));
    list.push_back(std::move(*read));
  }
  return list;
}

}  // namespace orvantix::core
