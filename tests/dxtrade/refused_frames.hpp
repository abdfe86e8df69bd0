// Raw WebSocket frames from a server that the client must refuse, each with a name for traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvantix::dxtrade::test_frames {

struct RefusedFrame {
  std::string name;
  std::string bytes;  // as they go on the wire, after the upgrade
};

// A server frame header: `first` holds FIN, the reserved bits and the opcode; the length is
// written in the shortest form, as RFC 6455 requires.
inline std::string frame_header(std::uint8_t first, std::uint64_t length, bool masked = false) {
  std::string header(1, static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  if (length < 126) {
    header += static_cast<char>(mask_bit | length);
  } else if (length <= 0xffff) {
    header += static_cast<char>(mask_bit | 126);
    for (int shift = 8; shift >= 0; shift -= 8)
      header += static_cast<char>((length >> shift) & 0xff);
  } else {
    header += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      header += static_cast<char>((length >> shift) & 0xff);
  }
  return header;
}

// One of each kind of message the client refuses; `max_message_bytes` is the client's cap.
inline std::vector<RefusedFrame> refused_frames(std::size_t max_message_bytes) {
  constexpr std::uint8_t kFin = 0x80, kRsv1 = 0x40, kText = 0x1, kPing = 0x9;
  return {
      // Only the start of the message follows: the announced length alone is over the cap.
      {"a text message one byte over the cap",
       frame_header(kFin | kText, max_message_bytes + 1) + "aaaa"},
      {"a text message that is not UTF-8", frame_header(kFin | kText, 2) + "\xc3\x28"},
      {"a reserved bit without an extension", frame_header(kFin | kRsv1 | kText, 1) + "a"},
      {"a masked frame",
       frame_header(kFin | kText, 1, true) + std::string("\x01\x02\x03\x04", 4) + "\x60"},
      {"a fragmented ping", frame_header(kPing, 0)},
  };
}

}  // namespace orvantix::dxtrade::test_frames
