// Reading DXtrade stream frames: length prefixes, protocol parts and envelopes.
#include "dxtrade/frames.hpp"

#include <algorithm>
#include <limits>

#include "core/diagnostics.hpp"
#include "core/text_cut.hpp"
#include "dxtrade/envelope.hpp"
#include "dxtrade/json_value_text.hpp"

namespace orvantix::dxtrade {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view part) { return std::all_of(part.begin(), part.end(), is_digit); }

bool looks_like_tracking_id(std::string_view part) {
  return part.size() == 36 && std::all_of(part.begin(), part.end(), [](char c) {
           return c == '-' || is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The frame's parts in order, into one result.
class FrameReader {
 public:
  void part(std::string_view part) {
    if (part.empty() || all_digits(part)) return;
    if (!result_.tracking_id && looks_like_tracking_id(part)) {
      result_.tracking_id.emplace(part);
      return;
    }
    auto envelope = read_ws_envelope(part);
    if (!envelope) {
      if (part.starts_with('{')) {
        core::debug_log("[ws] Failed to parse envelope: {} | raw: {}", envelope.error(),
                        core::cut_chars(part, 300));
      } else {
        core::debug_log("[ws] Non-JSON frame part ({} chars): {}", part.size(),
                        core::cut_chars(part, 200));
      }
      return;
    }
    if (core::debug_enabled()) {
      core::diag("[ws] Got message type={} accountId={}", envelope->type,
                 compact_json_text(envelope->account_id));
    }
    result_.messages.push_back(decode_ws_message(
        std::move(envelope->type), std::move(envelope->account_id), std::move(envelope->body)));
  }

  // Splitting at every "|": how a message of protocol fields is read, and how the rest of a
  // frame is read once its length prefixes stop describing it.
  void split_parts(std::string_view text) {
    while (true) {
      auto bar = text.find('|');
      part(text.substr(0, bar));
      if (bar == text.npos) return;
      text.remove_prefix(bar + 1);
    }
  }

  // One message that its length prefix delimited.
  void message(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start != text.npos && (text[start] == '{' || text[start] == '[')) {
      part(text);
    } else {
      split_parts(text);
    }
  }

  ParsedFrame take() { return std::move(result_); }

 private:
  ParsedFrame result_;
};

// The digits and "|" of a length prefix at `pos`: the position after the "|" and the length,
// or none. A length too large for the counter is past the end of any frame anyway.
struct Prefix {
  std::size_t body_start;
  std::size_t length;
};

std::optional<Prefix> read_prefix(std::string_view frame, std::size_t pos) {
  std::size_t i = pos;
  std::size_t length = 0;
  while (i < frame.size() && is_digit(frame[i])) {
    const std::size_t digit = static_cast<std::size_t>(frame[i] - '0');
    length = length > (std::numeric_limits<std::size_t>::max() - digit) / 10
                 ? std::numeric_limits<std::size_t>::max()
                 : length * 10 + digit;
    ++i;
  }
  if (i == pos || i >= frame.size() || frame[i] != '|') return std::nullopt;
  return Prefix{i + 1, length};
}

}  // namespace

ParsedFrame parse_ws_frames(std::string_view frame) {
  FrameReader reader;
  std::size_t pos = 0;
  std::optional<Prefix> prefix = read_prefix(frame, pos);
  while (pos < frame.size()) {
    // A message counts only when its prefix, its length and what follows it all agree with
    // the text; anything else means the prefixes do not describe this frame. The prefix that
    // follows is read once, for this check, and then starts the next message.
    std::optional<std::size_t> bytes;
    if (prefix) bytes = core::utf16_prefix_bytes(frame.substr(prefix->body_start), prefix->length);
    const std::size_t end = bytes ? prefix->body_start + *bytes : 0;
    std::optional<Prefix> next;
    if (bytes && end != frame.size()) next = read_prefix(frame, end);
    if (!bytes || (end != frame.size() && !next)) {
      reader.split_parts(frame.substr(pos));
      break;
    }
    reader.message(frame.substr(prefix->body_start, *bytes));
    pos = end;
    prefix = next;
  }
  return reader.take();
}

}  // namespace orvantix::dxtrade
