// The debug switch, read once from the environment, and whole diagnostic lines from many threads.
#include "core/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"

namespace orvantix::core {
namespace {

// Thread ids in the writer lines must stay a single digit, because the test below reads a line's
// thread from the one character at line[2]. Raising this past 10 breaks that parse.
constexpr int kWriterThreads = 8;
// With 8 threads this gives 8 × 300 = 2400 lines, the count the writers test expects on the
// child's stderr.
constexpr int kLinesPerThread = 300;
// Each line body repeats one letter per thread, so any byte from another thread inside a line
// makes it differ from what writer_line rebuilds.
constexpr std::size_t kLineBody = 3000;  // well past one pipe buffer's atomic write

// Many threads ask for the switch at the same moment; all must see the same answer.
void play_switch() {
  // The latch holds each thread until all 8 have arrived, so the first calls to debug_enabled run
  // at the same moment instead of one after another.
  std::latch start(kWriterThreads);
  // A slot left at -1 means no thread wrote it. Any slot that differs from seen[0] prints "threads
  // disagree" instead of "enabled=…", which fails the parent's stdout comparison.
  std::vector<int> seen(kWriterThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = debug_enabled() ? 1 : 0;
    });
  }
  // Joining before the check makes every thread's write to seen visible to this thread.
  for (auto& thread : threads) thread.join();
  for (int value : seen) {
    if (value != seen[0]) {
      std::printf("threads disagree\n");
      return;
    }
  }
  // The parent compares this stdout line, then compares the two probe lines below on stderr. The
  // debug line must appear only when the switch is on; the plain line must appear in every case.
  std::printf("enabled=%d\n", seen[0]);
  debug_log("[probe] debug {}", "line");
  diag("[probe] plain {}", "line");
}

// Reads the switch, flips the variable to the opposite state, then reads again. The parent expects
// both reads to match, which shows the first answer is kept for the life of the process.
void play_change() {
  bool first = debug_enabled();
  if (first) {
    ::unsetenv("ORVANTIX_DEBUG");
  } else {
    ::setenv("ORVANTIX_DEBUG", "1", 1);
  }
  bool second = debug_enabled();
  std::printf("first=%d second=%d\n", first, second);
}

// For example, thread 2, index 7 gives "[t2] 0007 " followed by 3000 'c' characters. Padding to
// four digits fits indexes up to 299, and the parent calls this same function to rebuild each
// expected line.
std::string writer_line(int thread, int index) {
  return fmt::format("[t{}] {:04} {}", thread, index,
                     std::string(kLineBody, static_cast<char>('a' + thread)));
}

// The latch is the only coordination here, so whole lines can only come from diag_line itself.
void play_many_writers() {
  std::latch start(kWriterThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLinesPerThread; ++i) diag_line(writer_line(t, i));
    });
  }
  for (auto& thread : threads) thread.join();
}

// Started again by a test below, the program plays one role and exits before any test runs.
[[maybe_unused]] const bool kPlayedDiagnosticsRole = test_child::play("switch", play_switch) ||
                                                     test_child::play("change", play_change) ||
                                                     test_child::play("writers", play_many_writers);

TEST(DebugSwitch, AnyValidTextAtFirstCallSwitchesOn) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"empty", "", true},
      {"zero", "0", true},
      {"false", "false", true},
      {"one", "1", true},
      {"non-ASCII text",
       "gr\xc3\xbc\xc3\x9f"
       "e \xe2\x9c\x93 \xf0\x9f\x98\x80",
       true},
      {"stray byte", "\xff", false},
      {"cut-off sequence", "abc\xc3", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate half", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
  };
  // Each case starts a fresh child because the switch is read once per process. Running the cases
  // in this process would reuse the first case's answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = test_child::run("switch", c.value);
    // ASSERT stops this case if the child failed, and the child's stderr is printed to show why.
    ASSERT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.out, c.enabled ? "enabled=1\n" : "enabled=0\n");
    // Debug-only lines appear only under the switch; plain lines always.
    EXPECT_EQ(child.err,
              c.enabled ? "[probe] debug line\n[probe] plain line\n" : "[probe] plain line\n");
  }
}

TEST(DebugSwitch, ChangingTheVariableAfterTheFirstCallChangesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    const char* expected;
  };
  const Case cases[] = {
      {"set, then removed", "1", "first=1 second=1\n"},
      {"absent, then set", std::nullopt, "first=0 second=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child starts with the case's value and then flips it. Each expected string has second
    // equal to first.
    auto child = test_child::run("change", c.value);
    ASSERT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.out, c.expected);
  }
}

TEST(DiagLine, LinesFromManyThreadsNeverInterleave) {
  // The child runs with no value, so debug lines are off, but diag_line output still reaches
  // stderr.
  auto child = test_child::run("writers", std::nullopt);
  ASSERT_EQ(child.exit_code, 0);
  auto lines = test_child::lines_of(child.err);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriterThreads * kLinesPerThread));
  EXPECT_EQ(child.err.back(), '\n');
  // next[t] holds the index that thread t's next line must carry. It starts at 0 and rises by one
  // for each line matched.
  std::vector<int> next(kWriterThreads, 0);
  for (const auto& line : lines) {
    ASSERT_GE(line.size(), 4u);
    // In "[t5] …", line[2] is the digit after "[t". A line that starts with a torn fragment gives
    // a value outside 0–7 or fails the comparison below.
    int thread = line[2] - '0';
    ASSERT_TRUE(thread >= 0 && thread < kWriterThreads) << line.substr(0, 20);
    // Each line arrives whole, and each thread's lines in the order it wrote them.
    ASSERT_EQ(line, writer_line(thread, next[thread])) << line.substr(0, 20);
    ++next[thread];
  }
}

}  // namespace
}  // namespace orvantix::core
