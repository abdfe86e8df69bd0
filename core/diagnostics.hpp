// The debug switch and the one writer of diagnostic lines on standard error.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvantix::core {

// True when ORVANTIX_DEBUG held any valid UTF-8 text (even "", "0" or "false") at the first
// call; fixed for the life of the process after that.
bool debug_enabled();

// Writes `line` and a newline to standard error as one piece, so lines from several threads
// never interleave.
void diag_line(std::string_view line);

template <class... Args>
void diag(fmt::format_string<Args...> format, Args&&... args) {
  diag_line(fmt::format(format, std::forward<Args>(args)...));
}

// A line written only under the debug switch; its text is not even built otherwise.
template <class... Args>
void debug_log(fmt::format_string<Args...> format, Args&&... args) {
  if (debug_enabled()) diag_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace orvantix::core
