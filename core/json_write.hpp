// Compact JSON writer for the page and the order journal, and the JSON form of every record.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/app_state.hpp"
#include "core/float_digits.hpp"  // ExponentSign
#include "core/records.hpp"

namespace orvantix::core {

// Appends `value` by the float rule: shortest round-trip digits; magnitudes from 1e-5 up to
// (not including) 1e16 in plain notation with at least one fraction digit (100.0, 0.00001,
// -0.0); others as d[.ddd]e±x without leading exponent zeros. NaN and infinities give null.
void append_json_float(std::string& out, double value, ExponentSign sign = ExponentSign::Always);

// Appends `text` as a JSON string: " and \ escaped, \b \t \n \f \r, other control characters
// as \u00xx (lower-case hex), everything else as its UTF-8 bytes; bytes that are not valid
// UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

namespace json_write_detail {
// Not a constant expression: a key literal that reaches it fails to build.
void key_literal_needs_escaping();
}  // namespace json_write_detail

// A member name the program carries as a literal, checked when the program is built to need no
// escaping, so writing it is one copy of known length.
class JsonKey {
 public:
  template <std::size_t N>
  consteval JsonKey(const char (&text)[N]) : text_(text, N - 1) {
    for (char c : text_) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\')
        json_write_detail::key_literal_needs_escaping();
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Writes compact JSON (no blanks) into a caller's buffer, appending. Keys come out in the order
// written; commas are placed by the writer. Never fails and never throws.
//
// clang-format off
//   JsonWriter out(buffer);
//   out.begin_object()
//       .member("key", binding.key)
//       .member("quantity", binding.quantity)
//       .end_object();
// clang-format on
//
// Records, lists, optionals and text-keyed maps nest through `value`: an absent optional is
// null, a list an array, a map an object in its own order, a record through the write_json
// overload for it (found by argument-dependent lookup, so later records add their own).
//
// The buffer holds exactly what was written whenever no value is open (after each complete
// top-level value, and when the writer goes); while one is being written it may carry unused
// room at its end, so that each piece is a plain copy into memory already there.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, ExponentSign sign = ExponentSign::Always)
      : out_(out), sign_(sign), at_(out.data() + out.size()), end_(at_) {}
  ~JsonWriter() { settle(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  // A key known only at run time, escaped as a string.
  JsonWriter& key(std::string_view key);

  JsonWriter& null() {
    before_value();
    put("null");
    return after_value();
  }
  JsonWriter& value(std::string_view text) {
    before_value();
    put_string(text);
    return after_value();
  }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(const char* text) { return text ? value(std::string_view(text)) : null(); }
  JsonWriter& value(bool flag) {
    before_value();
    if (flag) {
      put("true");
    } else {
      put("false");
    }
    return after_value();
  }
  JsonWriter& value(double number) {
    before_value();
    put_float(number);
    return after_value();
  }
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(std::uint64_t number);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonWriter& value(T number) {
    if constexpr (std::is_signed_v<T>) {
      return value(static_cast<std::int64_t>(number));
    } else {
      return value(static_cast<std::uint64_t>(number));
    }
  }
  // A raw JSON value: objects with their keys in ascending byte order, numbers by their kind
  // (integers as integers, floats by the float rule).
  // (A template, so that texts and numbers never convert to a JSON value on the way in.)
  template <std::same_as<JsonValue> J>
  JsonWriter& value(const J& json) {
    before_value();
    put_raw(json);
    return after_value();
  }

  template <class T>
  JsonWriter& value(const std::optional<T>& optional) {
    if (!optional) return null();
    return value(*optional);
  }
  template <class T>
  JsonWriter& value(const std::vector<T>& list) {
    begin_array();
    for (const auto& element : list) value(element);
    return end_array();
  }
  template <class T, class C, class A>
  JsonWriter& value(const std::map<std::string, T, C, A>& map) {
    begin_object();
    for (const auto& [k, v] : map) {
      key(k);
      value(v);
    }
    return end_object();
  }
  // A record: calls write_json(*this, record).
  template <class T>
  requires(!std::same_as<T, JsonValue>) && requires(JsonWriter& w, const T& t) { write_json(w, t); }
  JsonWriter& value(const T& record) {
    write_json(*this, record);
    return *this;
  }

  // A member under a literal name; a name known only at run time goes through key().
  template <class T>
  [[gnu::always_inline]] JsonWriter& member(JsonKey name, const T& v) {
    literal_key(name.text());
    return value(v);
  }

 private:
  // Room for `n` more bytes at the write position.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]]
      grow(n);
    return at_;
  }
  void grow(std::size_t n);
  // The buffer cut back to what was written.
  void settle();

  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++at_;
  }
  [[gnu::always_inline]] void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    at_ += text.size();
  }
  void put_string(std::string_view text);
  void put_float(double value);
  void put_raw(const JsonValue& json);

  [[gnu::always_inline]] void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) put(',');
    first_ = false;
  }
  [[gnu::always_inline]] JsonWriter& after_value() {
    if (depth_ == 0) settle();
    return *this;
  }
  [[gnu::always_inline]] JsonWriter& open(char bracket) {
    before_value();
    put(bracket);
    ++depth_;
    first_ = true;
    return *this;
  }
  [[gnu::always_inline]] JsonWriter& close(char bracket) {
    put(bracket);
    first_ = false;
    if (depth_ > 0) --depth_;
    return after_value();
  }
  // Inline, so a literal's length is known where it is copied.
  [[gnu::always_inline]] void literal_key(std::string_view key) {
    const bool comma = !first_;
    first_ = false;
    after_key_ = true;
    char* at = room(key.size() + 4);
    if (comma) *at++ = ',';
    *at++ = '"';
    std::memcpy(at, key.data(), key.size());
    at += key.size();
    *at++ = '"';
    *at++ = ':';
    at_ = at;
  }

  std::string& out_;
  ExponentSign sign_;
  char* at_;                // the write position in out_
  char* end_;               // the end of out_'s current size; [at_, end_) is unused room
  int depth_ = 0;           // containers open
  bool first_ = true;       // no member or element yet in the open container
  bool after_key_ = false;  // a key was written and waits for its value
};

// The records' JSON forms for the page and the journal: every key always, in declaration
// order, absent values as null.
void write_json(JsonWriter& out, const Account& value);
void write_json(JsonWriter& out, const AccountMetrics& value);
void write_json(JsonWriter& out, const PositionKey& value);
void write_json(JsonWriter& out, const Position& value);
void write_json(JsonWriter& out, const OrderLeg& value);
// The 23 keys; the DXtrade-only "instruments" and the three epoch times are never written.
void write_json(JsonWriter& out, const Order& value);
void write_json(JsonWriter& out, const Instrument& value);
void write_json(JsonWriter& out, const PriceQuote& value);
void write_json(JsonWriter& out, const ShortLocateQuote& value);
void write_json(JsonWriter& out, ShortLocateStatus value);
void write_json(JsonWriter& out, const ShortLocateRequest& value);
// The ten keys the page sees: "current_account", "accounts", "metrics", "positions",
// "orders", "instruments", "prices", "connected", "status", "short_locate_requests".
void write_json(JsonWriter& out, const AppState& value);
// Only the keys in `sections`, in the same order.
void write_json(JsonWriter& out, const AppState& value, StateSections sections);

// The compact JSON text of one record (or of anything with a write_json overload).
template <class T>
requires requires(JsonWriter& w, const T& t) { write_json(w, t); }
std::string to_json(const T& value) {
  std::string out;
  JsonWriter writer(out);
  write_json(writer, value);
  return out;
}

// An order as the journal stores it: the same text as to_json.
std::string serialize(const Order& value);

// Compact text of a JSON value as read from the server: keys in byte order, floats with
// ExponentSign::WhenNegative.
std::string compact_json(const JsonValue& value);

}  // namespace orvantix::core
