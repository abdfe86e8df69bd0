// The kept text buffers: the roomiest few large ones come back, with the memory they had.
#include "core/text_buffers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvantix::core {
namespace {

std::string buffer_of(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  buffer = "left over";
  return buffer;
}

TEST(TextBuffers, TheRoomiestFewLargeBuffersComeBackEmptyWithTheirMemory) {
  constexpr std::size_t kKiB = 1024;
  const std::size_t given[] = {1024 * kKiB, 100 * kKiB, 10 * kKiB, 2048 * kKiB, 500 * kKiB};
  std::vector<const char*> memory;
  for (std::size_t capacity : given) {
    std::string buffer = buffer_of(capacity);
    memory.push_back(buffer.data());
    give_back_text_buffer(std::move(buffer));
  }
  // Three are kept, roomiest first; the small one and the least roomy large one went.
  const std::size_t kept_in_order[] = {3, 0, 4};
  for (std::size_t index : kept_in_order) {
    SCOPED_TRACE(index);
    std::string taken = take_text_buffer(64);
    EXPECT_EQ(taken.data(), memory[index]);
    EXPECT_GE(taken.capacity(), given[index]);
    EXPECT_TRUE(taken.empty());
  }
  // None left: a new one, with the room asked for.
  std::string fresh = take_text_buffer(300 * kKiB);
  EXPECT_GE(fresh.capacity(), 300 * kKiB);
  EXPECT_TRUE(fresh.empty());
}

}  // namespace
}  // namespace orvantix::core
