// The debug switch, read once, and the line writer for standard error.
#include "core/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/utf8_text.hpp"

namespace orvantix::core {
namespace {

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
