// Framing, field splitting, \u unescaping and the field readers and writers of the TWS wire format.
#include "ibkr/tws/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/float_digits.hpp"

namespace orvantix::ibkr::tws {

namespace {

// Writes the length as four bytes, most significant first, so a length of 300 becomes 00 00 01 2C;
// bits above the low 32 are dropped.
void append_length(std::string& out, std::size_t length) {
  out += static_cast<char>((length >> 24) & 0xFF);
  out += static_cast<char>((length >> 16) & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
}

// Chooses one to four UTF-8 bytes by the code point's range; U+00E9 falls below 0x800 and becomes
// C3 A9. Callers here never pass a surrogate value, since decode_unicode_escapes turns lone
// surrogates into U+FFFD first.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The four hex digits of an escape starting at text[at] ("\uXXXX"), if complete.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t at) {
  // The size check comes first, so reading text[at + 1] and the digits never runs past the end.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data() + at + 2, text.data() + at + 6, value, 16);
  if (error != std::errc{} || end != text.data() + at + 6) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must parse: "12abc" stops after 12 and is rejected, as are empty text and a
  // value out of range for T.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::size_t> first_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // NUL, tab, newline, the other bytes below 0x20, and DEL all count; bytes from 0x80 up, such
    // as UTF-8 sequences, pass.
    if (byte < 0x20 || byte == 0x7F) return i;
  }
  return std::nullopt;
}

std::string encode_frame(const Fields& fields) {
  std::size_t length = 0;
  // Each field adds its bytes plus its terminating NUL, so {"1", "ab"} gives a length of 5 and an
  // output of 9 bytes.
  for (const auto& field : fields) length += field.size() + 1;
  std::string out;
  out.reserve(4 + length);
  append_length(out, length);
  for (const auto& field : fields) {
    out += field;
    out += '\0';
  }
  return out;
}

std::string encode_handshake(int min_version, int max_version) {
  // Built by appending: GCC 12 at -O3 misreads `"v" + string&&` as an overlapping copy.
  std::string versions = "v";
  versions += std::to_string(min_version);
  // Equal bounds send a single version, "v157", instead of a range such as "v157..178".
  if (min_version != max_version) {
    versions += "..";
    versions += std::to_string(max_version);
  }
  // The explicit size of 4 keeps the NUL after "API", which a plain string literal would stop at.
  std::string out("API\0", 4);
  append_length(out, versions.size());
  out += versions;
  return out;
}

std::expected<Fields, std::string> split_fields(std::string_view payload) {
  // Examples: "a\0b\0" has 2 NULs and ends in NUL, so 2 fields; "a\0b" has 1 NUL plus the
  // unterminated tail, also 2; an empty payload has 0.
  std::size_t count = static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '\0'));
  if (!payload.empty() && payload.back() != '\0') ++count;
  if (count > kMaxFields) {
    return std::unexpected("a message of " + std::to_string(count) + " fields, more than " +
                           std::to_string(kMaxFields));
  }
  Fields fields;
  fields.reserve(count);
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t end = payload.find('\0', start);
    if (end == std::string_view::npos) {
      // A payload that does not end in NUL still carries its last field.
      fields.emplace_back(payload.substr(start));
      break;
    }
    fields.emplace_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

void FrameReader::feed(std::string_view bytes) {
  // Once every buffered byte has been returned, the buffer is emptied before appending, so a
  // stream of whole frames does not pile up.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::expected<std::optional<Frame>, std::string> FrameReader::next() {
  // With fewer than four bytes the length prefix is still unread; those bytes wait for the next
  // feed.
  if (buffer_.size() - offset_ < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                       (std::size_t{p[2]} << 8) | std::size_t{p[3]};
  // offset_ is not advanced on this error, so every later call returns the same error.
  if (length > kMaxPayload) {
    return std::unexpected("bad message length " + std::to_string(length));
  }
  // A frame whose payload is still partial is left untouched until its last byte arrives.
  if (buffer_.size() - offset_ - 4 < length) return std::nullopt;
  Frame fields = split_fields(std::string_view(buffer_).substr(offset_ + 4, length));
  // The frame is consumed even when split_fields failed, which is how an unreadable frame is
  // skipped.
  offset_ += 4 + length;
  // Keep the buffer from growing without bound while a long stream is read.
  if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return fields;
}

std::string FrameReader::take_rest() {
  // This includes any partial frame, or a bad length prefix that next() refused.
  std::string rest = buffer_.substr(offset_);
  buffer_.clear();
  offset_ = 0;
  return rest;
}

std::string decode_unicode_escapes(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto code = escape_at(text, i);
    // A backslash that does not start a complete escape is copied as one byte, and the scan
    // resumes at the next byte.
    if (!code) {
      out += text[i++];
      continue;
    }
    i += 6;
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      auto low = escape_at(text, i);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00));
        i += 6;
      } else {
        append_utf8(out, 0xFFFD);
      }
    } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
      // This is a low surrogate with no high one before it.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, *code);
    }
  }
  return out;
}

const std::string* FieldReader::next_field() {
  // index_ stays at the end, so once the fields run out every further read fails too.
  if (index_ >= fields_.size()) {
    ok_ = false;
    return nullptr;
  }
  return &fields_[index_++];
}

std::string FieldReader::text() {
  const std::string* field = next_field();
  return field ? *field : std::string();
}

std::string FieldReader::unicode_text() { return decode_unicode_escapes(text()); }

int FieldReader::integer() {
  const std::string* field = next_field();
  // An empty field reads as 0 without failing; a missing one has already failed in next_field.
  if (!field || field->empty()) return 0;
  auto value = parse_number<int>(*field);
  if (!value) ok_ = false;
  return value.value_or(0);
}

std::int64_t FieldReader::long_integer() {
  const std::string* field = next_field();
  if (!field || field->empty()) return 0;
  auto value = parse_number<std::int64_t>(*field);
  if (!value) ok_ = false;
  return value.value_or(0);
}

double FieldReader::real() {
  const std::string* field = next_field();
  if (!field || field->empty()) return 0;
  auto value = parse_number<double>(*field);
  if (!value) ok_ = false;
  return value.value_or(0);
}

// Any nonzero integer is true, and an empty field is false.
bool FieldReader::boolean() { return integer() != 0; }

std::optional<int> FieldReader::integer_max() {
  const std::string* field = next_field();
  // Empty means unset without marking a failure; only a field that does not parse fails the
  // reader.
  if (!field || field->empty()) return std::nullopt;
  auto value = parse_number<int>(*field);
  if (!value) {
    ok_ = false;
    return std::nullopt;
  }
  if (*value == kUnsetInt) return std::nullopt;
  return value;
}

std::optional<double> FieldReader::real_max() {
  const std::string* field = next_field();
  if (!field || field->empty()) return std::nullopt;
  auto value = parse_number<double>(*field);
  if (!value) {
    ok_ = false;
    return std::nullopt;
  }
  if (*value == kUnsetDouble) return std::nullopt;
  return value;
}

std::string FieldReader::decimal() {
  std::string value = text();
  // The sentinels are matched as text, so each spelling TWS uses for the int, long and double
  // unset values is listed.
  if (value == "2147483647" || value == "9223372036854775807" || value == "-9223372036854775808" ||
      value == "1.7976931348623157E308" || value == "1.7976931348623157e+308") {
    return std::string();
  }
  return value;
}

void FieldReader::skip(std::size_t count) {
  // Past the end is a failed read whatever the count, so a huge one costs nothing.
  if (count > remaining()) {
    index_ = fields_.size();
    ok_ = false;
    return;
  }
  // When count fits, it moves the index without touching the skipped fields.
  index_ += count;
}

FieldWriter& FieldWriter::text(std::string_view value) {
  fields_.emplace_back(value);
  return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) {
  fields_.push_back(std::to_string(value));
  return *this;
}

FieldWriter& FieldWriter::real(double value) {
  fields_.push_back(real_text(value));
  return *this;
}

FieldWriter& FieldWriter::boolean(bool value) {
  fields_.emplace_back(value ? "1" : "0");
  return *this;
}

FieldWriter& FieldWriter::integer_max(std::optional<int> value) {
  // A value equal to kUnsetInt goes out empty, like none, so the sentinel never travels as a
  // number.
  fields_.push_back(value && *value != kUnsetInt ? std::to_string(*value) : std::string());
  return *this;
}

FieldWriter& FieldWriter::real_max(std::optional<double> value) {
  fields_.push_back(value && *value != kUnsetDouble ? real_text(*value) : std::string());
  return *this;
}

FieldWriter& FieldWriter::decimal(double value) {
  fields_.push_back(decimal_text(value));
  return *this;
}

std::string real_text(double value) {
  // NaN and the infinities are written as words before the digit routine sees the value.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return core::plain_decimal(*core::shortest_digits(value));
}

std::string decimal_text(double value) {
  std::string text = real_text(value);
  // Only a trailing ".0" is cut: 10.0 becomes "10", while 0.5 and 10.25 stay as they are.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::optional<double> decimal_value(std::string_view text) {
  // Empty text is unset; any other text must parse completely to give a value.
  if (text.empty()) return std::nullopt;
  return parse_number<double>(text);
}

}  // namespace orvantix::ibkr::tws
