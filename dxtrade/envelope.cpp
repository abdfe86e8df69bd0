// Reading the JSON envelope of one DXtrade stream message.
#include "dxtrade/envelope.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/json_fields.hpp"
#include "core/json_text.hpp"

namespace orvantix::dxtrade {
namespace {

using core::JsonValue;

// Builds the value as the ordinary parser would, and in addition refuses a repeated
// envelope key: an envelope with two "type" keys has no one meaning, while keys repeated
// inside the body keep their last value, as the parser does everywhere else.
class EnvelopeSax {
 public:
  explicit EnvelopeSax(JsonValue& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(std::int64_t value) { return dom_.number_integer(value); }
  bool number_unsigned(std::uint64_t value) { return dom_.number_unsigned(value); }
  bool number_float(double value, const std::string& text) {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(JsonValue::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) {
    if (!deeper()) return false;
    return dom_.start_object(size);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!deeper()) return false;
    return dom_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool key(std::string& name) {
    if (depth_ == 1) {
      static constexpr const char* kKeys[] = {"type", "accountId", "body"};
      for (unsigned i = 0; i < 3; ++i) {
        if (name != kKeys[i]) continue;
        if (seen_ & (1u << i)) {
          error_ = core::duplicate_field(name);
          return false;
        }
        seen_ |= 1u << i;
      }
    }
    return dom_.key(name);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without its tag.
    std::string_view text = error.what();
    if (auto tag_end = text.find("] ");
        text.starts_with("[json.exception.") && tag_end != text.npos) {
      text.remove_prefix(tag_end + 2);
    }
    error_ = std::string(text);
    return false;
  }

  std::string& error() { return error_; }

 private:
  // The body goes on to the debug lines and the record readers, which recurse once per
  // level: a message nested deeper than any JSON text we read is unreadable.
  bool deeper() {
    if (depth_ >= core::kMaxJsonDepth) {
      error_ = fmt::format("nesting deeper than {} levels", core::kMaxJsonDepth);
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<JsonValue> dom_;
  std::size_t depth_ = 0;
  unsigned seen_ = 0;
  std::string error_;
};

std::expected<std::string, std::string> read_type(JsonValue& value) {
  if (!value.is_string()) {
    return std::unexpected(core::invalid_type(value, "a string"));
  }
  return std::move(value.get_ref<std::string&>());
}

}  // namespace

std::expected<WsEnvelope, std::string> read_ws_envelope(std::string_view text) {
  JsonValue root;
  EnvelopeSax sax(root);
  if (!JsonValue::sax_parse(text, &sax)) return std::unexpected(std::move(sax.error()));
  // Read to a NUL byte, which nlohmann takes for the end of the input.
  if (auto nul = text.find('\0'); nul != text.npos) {
    const std::string_view before = text.substr(0, nul);
    const auto line_start = before.rfind('\n');
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = nul + 1 - (line_start == before.npos ? 0 : line_start + 1);
    return std::unexpected(
        fmt::format("parse error at line {}, column {}: {}", line, column, core::kNulInJsonText));
  }

  WsEnvelope envelope;
  if (root.is_object()) {
    auto& object = root.get_ref<JsonValue::object_t&>();
    auto type = object.find("type");
    if (type == object.end()) return std::unexpected(core::missing_field("type"));
    auto type_text = read_type(type->second);
    if (!type_text) return std::unexpected(std::move(type_text.error()));
    envelope.type = std::move(*type_text);
    if (auto id = object.find("accountId"); id != object.end())
      envelope.account_id = std::move(id->second);
    if (auto body = object.find("body"); body != object.end())
      envelope.body = std::move(body->second);
    return envelope;
  }
  if (root.is_array()) {
    auto& array = root.get_ref<JsonValue::array_t&>();
    if (array.empty()) {
      return std::unexpected(core::invalid_length(0, "struct WsEnvelope with 3 elements"));
    }
    if (array.size() > 3) {
      return std::unexpected(core::invalid_length(array.size(), "fewer elements in array"));
    }
    auto type_text = read_type(array[0]);
    if (!type_text) return std::unexpected(std::move(type_text.error()));
    envelope.type = std::move(*type_text);
    if (array.size() > 1) envelope.account_id = std::move(array[1]);
    if (array.size() > 2) envelope.body = std::move(array[2]);
    return envelope;
  }
  return std::unexpected(core::invalid_type(root, "struct WsEnvelope"));
}

}  // namespace orvantix::dxtrade
