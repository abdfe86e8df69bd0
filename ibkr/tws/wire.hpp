// The TWS API text wire format: length-prefixed frames of NUL-terminated fields, and field codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantix::ibkr::tws {

// Largest payload either side may send; a longer length prefix means the stream is corrupt.
inline constexpr std::size_t kMaxPayload = 0xFFFFFF;

// No TWS message has more than a few hundred fields; a frame with more is unreadable, so a
// frame of 16 MiB of NULs never becomes 16 million strings.
inline constexpr std::size_t kMaxFields = 4096;

// The values TWS uses for "not set" in number fields.
inline constexpr std::int32_t kUnsetInt = 2147483647;
inline constexpr std::int64_t kUnsetLong = 9223372036854775807LL;
inline constexpr double kUnsetDouble = 1.7976931348623157E308;

using Fields = std::vector<std::string>;

// Where `text` holds a byte no field sent to TWS may carry, if anywhere: NUL ends a field, so
// a text holding one would go out as several fields of the text's choosing (a whole other
// order inside a symbol), and the other control characters belong in no text TWS takes.
std::optional<std::size_t> first_control_character(std::string_view text);

// One frame: the 4-byte big-endian payload length, then every field followed by a NUL.
std::string encode_frame(const Fields& fields);

// What the client sends first: "API\0", then the length-prefixed "v<min>..<max>" (no NUL).
std::string encode_handshake(int min_version, int max_version);

// The fields of one payload; the empty piece after the final NUL is not a field. Fails,
// without building any, when the payload holds more than kMaxFields.
std::expected<Fields, std::string> split_fields(std::string_view payload);

// One whole frame: its fields, or why they cannot be read. Either way the frame is used up
// and the stream goes on after it.
using Frame = std::expected<Fields, std::string>;

// Cuts a byte stream into payloads. TCP hands over partial and coalesced frames alike, so
// bytes are buffered until a whole frame is there.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  // The next whole frame, none while incomplete, or an error for a length prefix beyond
  // kMaxPayload (after which the stream cannot be resynchronised).
  std::expected<std::optional<Frame>, std::string> next();
  // Bytes received but not yet returned as frames.
  std::string take_rest();

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
};

// Replaces every \uXXXX escape (TWS writes non-ASCII text that way in some fields) by its
// UTF-8 bytes; a surrogate pair becomes one character, a lone surrogate U+FFFD. Anything
// that is not a complete escape stays as it is.
std::string decode_unicode_escapes(std::string_view text);

// Reads the fields of one incoming message in order. A read past the end or a number that
// does not parse marks the reader as failed (and yields a zero value), so a decoder reads
// straight through and checks `ok()` once.
class FieldReader {
 public:
  explicit FieldReader(const Fields& fields, std::size_t start = 0)
      : fields_(fields), index_(start) {}

  std::string text();
  // Text with \uXXXX escapes decoded.
  std::string unicode_text();
  // Ordinary numbers: an empty field is 0.
  int integer();
  std::int64_t long_integer();
  double real();
  bool boolean();
  // Numbers that may be unset: empty or the sentinel is none.
  std::optional<int> integer_max();
  std::optional<double> real_max();
  // A quantity kept as its decimal text; every unset form TWS uses becomes "".
  std::string decimal();
  void skip(std::size_t count = 1);

  bool ok() const { return ok_; }
  std::size_t index() const { return index_; }
  std::size_t remaining() const { return index_ < fields_.size() ? fields_.size() - index_ : 0; }

 private:
  const std::string* next_field();

  const Fields& fields_;
  std::size_t index_;
  bool ok_ = true;
};

// Builds the fields of one outgoing message.
class FieldWriter {
 public:
  FieldWriter& text(std::string_view value);
  FieldWriter& integer(std::int64_t value);
  FieldWriter& real(double value);
  FieldWriter& boolean(bool value);
  // Unset numbers go out empty.
  FieldWriter& integer_max(std::optional<int> value);
  FieldWriter& real_max(std::optional<double> value);
  // A quantity in plain decimal text: 10, 0.5.
  FieldWriter& decimal(double value);

  const Fields& fields() const& { return fields_; }
  Fields fields() && { return std::move(fields_); }

 private:
  Fields fields_;
};

// Doubles in plain notation with at least one decimal ("300.0", "0.0"), as TWS accepts them.
std::string real_text(double value);
// A quantity in plain decimal text without a needless ".0" ("10", "0.5").
std::string decimal_text(double value);
// The double a decimal text stands for; none for "" or text that is not a number.
std::optional<double> decimal_value(std::string_view text);

}  // namespace orvantix::ibkr::tws
