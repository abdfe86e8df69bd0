// Large text buffers kept for reuse: text written many times a second (the page's state) goes
// into memory that is already in place instead of fresh memory each time. The first touch of a
// fresh megabyte costs milliseconds of page faults on a virtual machine, more than writing it.
#pragma once

#include <cstddef>
#include <string>

namespace orvantix::core {

// An empty text with room for at least `capacity` bytes: the roomiest buffer kept, grown if it
// must be, else a new one. Any thread.
std::string take_text_buffer(std::size_t capacity);

// Keeps `buffer`'s memory for a later take_text_buffer. Only large buffers are kept, and only a
// few (the roomiest); the rest are let go. Any thread.
void give_back_text_buffer(std::string buffer);

}  // namespace orvantix::core
