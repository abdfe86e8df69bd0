// Diagnostic text of values and records: `Name { field: value, ... }`, None / Some(..), quoted
// texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/records.hpp"

namespace orvantix::core {

// The container forms, declared ahead so that nested containers of standard types (an
// optional list of texts, an optional map) find each other.
template <class T>
void debug_append(std::string& out, const std::optional<T>& value);
template <class T>
void debug_append(std::string& out, const std::vector<T>& values);
template <class K, class V, class C, class A>
void debug_append(std::string& out, const std::map<K, V, C, A>& map);
template <class K, class V, class H, class E, class A>
void debug_append(std::string& out, const std::unordered_map<K, V, H, E, A>& map);

// Scalars. Texts are written in double quotes with backslash escapes; numbers in their
// shortest round-trip form; flags as true / false.
void debug_append(std::string& out, std::string_view text);
inline void debug_append(std::string& out, const std::string& text) {
  debug_append(out, std::string_view(text));
}
inline void debug_append(std::string& out, const char* text) {
  debug_append(out, std::string_view(text));
}
void debug_append(std::string& out, double value);
void debug_append(std::string& out, std::int64_t value);
void debug_append(std::string& out, std::int32_t value);
void debug_append(std::string& out, std::uint64_t value);
void debug_append(std::string& out, bool value);
// A raw JSON value as its kind with its content: Null, Bool(true), Number(1.5), String("x"),
// Array [..], Object {..}.
void debug_append(std::string& out, const JsonValue& value);

// Records, each in declaration order.
void debug_append(std::string& out, const Account& value);
void debug_append(std::string& out, const AccountMetrics& value);
void debug_append(std::string& out, const PositionKey& value);
void debug_append(std::string& out, const Position& value);
void debug_append(std::string& out, const OrderLeg& value);
void debug_append(std::string& out, const Order& value);
void debug_append(std::string& out, const Instrument& value);
void debug_append(std::string& out, const PriceQuote& value);
void debug_append(std::string& out, const ShortLocateQuote& value);
void debug_append(std::string& out, ShortLocateStatus value);
void debug_append(std::string& out, const ShortLocateRequest& value);
void debug_append(std::string& out, const DxTradeSuggest& value);

template <class T>
void debug_append(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_append(out, *value);
  out += ')';
}

template <class T>
void debug_append(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    debug_append(out, values[i]);
  }
  out += ']';
}

namespace debug_detail {
template <class Map>
void append_map(std::string& out, const Map& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    debug_append(out, key);
    out += ": ";
    debug_append(out, value);
  }
  out += '}';
}
}  // namespace debug_detail

template <class K, class V, class C, class A>
void debug_append(std::string& out, const std::map<K, V, C, A>& map) {
  debug_detail::append_map(out, map);
}
template <class K, class V, class H, class E, class A>
void debug_append(std::string& out, const std::unordered_map<K, V, H, E, A>& map) {
  debug_detail::append_map(out, map);
}

// Builds `Name { a: 1, b: "x" }`. A record leaves a field out simply by not naming it,
// which is how settings records keep passwords out of every diagnostic line.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    debug_append(out_, value);
    return *this;
  }

  void finish() { out_ += first_ ? "" : " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The whole diagnostic text of one value.
template <class T>
std::string debug_text(const T& value) {
  std::string out;
  debug_append(out, value);
  return out;
}

// Hands a value to fmt as its diagnostic text, built only when the line is written:
// `debug_log("[x] quote={}", debug_arg(quote))`.
template <class T>
struct DebugArg {
  const T& value;
};
template <class T>
DebugArg<T> debug_arg(const T& value) {
  return {value};
}

}  // namespace orvantix::core

template <class T>
struct fmt::formatter<orvantix::core::DebugArg<T>> : fmt::formatter<std::string_view> {
  auto format(const orvantix::core::DebugArg<T>& arg, fmt::format_context& context) const {
    std::string text;
    orvantix::core::debug_append(text, arg.value);
    return fmt::formatter<std::string_view>::format(text, context);
  }
};
