// The debug switch, read once, and the line writer for standard error.
#include "core/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace orvantix::core {
namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t code;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool read_debug_switch() {
  const char* value = std::getenv("ORVANTIX_DEBUG");
  return value != nullptr && is_valid_utf8(value);
}

}  // namespace

bool debug_enabled() {
  // A function-local static is initialised exactly once, even when first calls race.
  static const bool enabled = read_debug_switch();
  return enabled;
}

void diag_line(std::string_view line) {
  static std::mutex mutex;
  std::string whole(line);
  whole += '\n';
  std::lock_guard lock(mutex);
  const char* data = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;  // a signal must not cut a line short
    if (written <= 0) return;  // best effort: a closed standard error loses the line
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace orvantix::core
