// Reading JSON text with nlohmann's SAX parser: repeated keys, places of failures, nesting limit.
#include "core/json_text.hpp"

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json_fields.hpp"

namespace orvantix::core {
namespace {

// A pointer into the text that records how far the parser has read, so that failures found
// while the parser runs can name their place.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *reached_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

// "{message} at line {} column {}" for the place just after `consumed` bytes: the line and
// the column of the last byte read, both counted from 1.
std::string with_place(std::string_view text, std::size_t consumed, std::string_view message) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, consumed - line_start);
}

// nlohmann's what() text without its "[json.exception...] parse error at line 1, column 2: "
// head, whose place is given again in our own form.
std::string parser_message(const std::string& what) {
  std::string_view text = what;
  if (auto close = text.find("] "); text.starts_with("[json.exception") && close != text.npos) {
    text.remove_prefix(close + 2);
  }
  if (text.starts_with("parse error")) {
    if (auto colon = text.find(": "); colon != text.npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

thread_local fields_detail::TextContext* active_context = nullptr;

// Makes a text reader's context the thread's own for one scan.
class ActiveContext {
 public:
  explicit ActiveContext(fields_detail::TextContext* context) : previous_(active_context) {
    active_context = context;
  }
  ~ActiveContext() { active_context = previous_; }
  ActiveContext(const ActiveContext&) = delete;
  ActiveContext& operator=(const ActiveContext&) = delete;

 private:
  fields_detail::TextContext* previous_;
};

// The SAX handler. Without a sink it builds the whole value; with one it hands the sink each
// member or element of the outermost container as soon as that is complete.
class TextParser {
 public:
  // Tracking the place costs a store per byte; without it a failure of our own (not the
  // parser's, which knows its place) only marks that a tracking run must name the place.
  TextParser(std::string_view text, RepeatedKey repeated, fields_detail::RecordTextSink* sink,
             bool track_places)
      : text_(text), repeated_(repeated), sink_(sink), track_places_(track_places),
        reached_(text.data()) {}

  ReadStatus run() {
    ActiveContext active(sink_ ? &context_ : nullptr);
    const char* begin = text_.data();
    const char* end = begin + text_.size();
    const bool parsed = track_places_ ? JsonValue::sax_parse(TrackingIterator(begin, &reached_),
                                                             TrackingIterator(end, &reached_), this)
                                      : JsonValue::sax_parse(begin, end, this);
    if (!parsed) {
      if (error_.empty()) error_ = with_place(text_, consumed(), "invalid JSON text");
      return std::unexpected(std::move(error_));
    }
    // Read to a NUL byte, which nlohmann takes for the end of the input.
    if (auto nul = text_.find('\0'); nul != text_.npos)
      return std::unexpected(with_place(text_, nul, kNulInJsonText));
    return {};
  }

  JsonValue take() { return std::move(root_); }
  bool needs_places() const { return needs_places_; }

  // ---- SAX events ----
  bool null() { return scalar(JsonValue(nullptr), consumed()); }
  bool boolean(bool value) { return scalar(JsonValue(value), consumed()); }
  bool number_integer(JsonValue::number_integer_t value) {
    return scalar(JsonValue(value), number_end());
  }
  bool number_unsigned(JsonValue::number_unsigned_t value) {
    return scalar(JsonValue(value), number_end());
  }
  bool number_float(JsonValue::number_float_t value, const std::string&) {
    return scalar(JsonValue(value), number_end());
  }
  bool string(std::string& value) { return scalar(JsonValue(std::move(value)), consumed()); }
  bool binary(JsonValue::binary_t& value) {
    return scalar(JsonValue::binary(std::move(value)), consumed());
  }

  bool start_object(std::size_t) { return open(JsonValue::value_t::object); }
  bool start_array(std::size_t) { return open(JsonValue::value_t::array); }

  bool key(std::string& key) {
    if (sink_ && depth_ == 1) {
      member_key_ = key;
      return check(sink_->key(member_key_), consumed());
    }
    auto& object = stack_.back()->get_ref<JsonValue::object_t&>();
    auto [slot, inserted] = object.try_emplace(std::move(key));
    if (!inserted) {
      const bool fail = repeated_ == RepeatedKey::Fail ||
                        (repeated_ == RepeatedKey::FailOutermost && depth_ == 1);
      if (fail) return fail_at(duplicate_field(slot->first), consumed());
      // Whether the repeat matters is up to the record that reads this object, if any.
      if (sink_) context_.repeats.push_back({&object, slot->first, consumed()});
      slot->second = nullptr;  // the later value replaces the earlier one
    }
    member_slot_ = &slot->second;
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    error_ = with_place(text_, position, parser_message(error.what()));
    return false;
  }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(reached_ - text_.data()); }

  // The lexer reads one byte past a number to see where it ends, unless the text ends there;
  // a number always ends in a digit.
  std::size_t number_end() const {
    const std::size_t at = consumed();
    if (at > 0 && !is_digit(text_[at - 1])) return at - 1;
    return at;
  }

  bool fail_at(std::string message, std::size_t place) {
    if (!track_places_) {
      needs_places_ = true;
      return false;
    }
    error_ = with_place(text_, place, message);
    return false;
  }

  bool check(ReadStatus status, std::size_t place) {
    if (status) return true;
    return fail_at(std::move(status.error()), context_.failure_place.value_or(place));
  }

  // Stores a value in the container being built, or makes it the root.
  JsonValue* put(JsonValue&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<JsonValue::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *member_slot_ = std::move(value);
    return member_slot_;
  }

  // A value of the outermost record container is complete.
  bool hand_over(const JsonValue& value, std::size_t place) {
    const bool read = top_is_object_ ? check(sink_->member(member_key_, value), place)
                                     : check(sink_->element(elements_++, value), place);
    // The repeats named objects of this value only; their memory is reused by later values.
    context_.repeats.clear();
    return read;
  }

  bool scalar(JsonValue&& value, std::size_t place) {
    if (sink_) {
      if (depth_ == 0) return check(sink_->scalar(value), place);
      if (depth_ == 1) return hand_over(value, place);
    }
    put(std::move(value));
    return true;
  }

  bool open(JsonValue::value_t type) {
    if (depth_ >= kMaxJsonDepth) {
      return fail_at(fmt::format("nesting deeper than {} levels", kMaxJsonDepth), consumed());
    }
    ++depth_;
    if (sink_ && depth_ == 1) {
      top_is_object_ = type == JsonValue::value_t::object;
      return true;  // the outermost container itself is not built
    }
    if (sink_ && depth_ == 2) {
      current_ = JsonValue(type);
      stack_.push_back(&current_);
      return true;
    }
    stack_.push_back(put(JsonValue(type)));
    return true;
  }

  bool close() {
    --depth_;
    if (sink_ && depth_ == 0) {
      auto end = top_is_object_ ? sink_->object_end() : sink_->array_end(elements_);
      return check(std::move(end), consumed());
    }
    stack_.pop_back();
    if (sink_ && depth_ == 1) return hand_over(current_, consumed());
    return true;
  }

  std::string_view text_;
  RepeatedKey repeated_;
  fields_detail::RecordTextSink* sink_;
  bool track_places_;
  bool needs_places_ = false;
  const char* reached_;
  std::string error_;

  std::size_t depth_ = 0;
  JsonValue root_;
  std::vector<JsonValue*> stack_;
  JsonValue* member_slot_ = nullptr;

  // Record mode only.
  fields_detail::TextContext context_;
  bool top_is_object_ = false;
  std::string member_key_;
  std::size_t elements_ = 0;
  JsonValue current_;
};

}  // namespace

namespace fields_detail {

TextContext* text_context() { return active_context; }

ReadStatus scan_record_text(std::string_view text, RecordTextSink& sink) {
  TextParser parser(text, RepeatedKey::KeepLast, &sink, true);
  return parser.run();
}

}  // namespace fields_detail

bool nested_deeper_than(const JsonValue& value, std::size_t limit) {
  struct Level {
    const JsonValue* container;
    std::size_t depth;
  };
  if (!value.is_structured()) return false;
  std::vector<Level> pending{{&value, 1}};
  while (!pending.empty()) {
    Level level = pending.back();
    pending.pop_back();
    if (level.depth > limit) return true;
    for (const JsonValue& inner : *level.container) {
      if (inner.is_structured()) pending.push_back({&inner, level.depth + 1});
    }
  }
  return false;
}

std::expected<JsonValue, std::string> parse_json_text(std::string_view text, RepeatedKey repeated) {
  TextParser parser(text, repeated, nullptr, false);
  if (auto parsed = parser.run(); !parsed) {
    if (!parser.needs_places()) return std::unexpected(std::move(parsed.error()));
    TextParser placing(text, repeated, nullptr, true);
    auto placed = placing.run();
    return std::unexpected(std::move(placed ? parsed.error() : placed.error()));
  }
  return parser.take();
}

}  // namespace orvantix::core
