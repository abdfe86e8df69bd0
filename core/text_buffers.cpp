// The kept text buffers: a few of the roomiest, under one lock.
#include "core/text_buffers.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace orvantix::core {
namespace {

// Smaller buffers are cheap to make afresh.
constexpr std::size_t kSmallestKept = 64 * 1024;
// One being written, one on its way to the page, one spare.
constexpr std::size_t kKept = 3;

struct Kept {
  std::mutex mutex;
  std::array<std::string, kKept> buffers;  // empty strings where none is kept
};

Kept& kept() {
  static Kept* buffers = new Kept;  // never destroyed: detached threads may give back at exit
  return *buffers;
}

}  // namespace

std::string take_text_buffer(std::size_t capacity) {
  std::string buffer;
  {
    Kept& store = kept();
    std::lock_guard lock(store.mutex);
    auto roomiest = std::max_element(
        store.buffers.begin(), store.buffers.end(),
        [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    buffer.swap(*roomiest);
  }
  buffer.clear();
  buffer.reserve(capacity);
  return buffer;
}

void give_back_text_buffer(std::string buffer) {
  if (buffer.capacity() < kSmallestKept) return;
  buffer.clear();
  Kept& store = kept();
  std::lock_guard lock(store.mutex);
  auto smallest = std::min_element(
      store.buffers.begin(), store.buffers.end(),
      [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  // The buffer let go is freed after the lock is released: the parameter outlives the guard.
  if (smallest->capacity() < buffer.capacity()) smallest->swap(buffer);
}

}  // namespace orvantix::core
