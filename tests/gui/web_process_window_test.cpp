// The shell in a real window under Xvfb when its page's web process ends: killed, the page
// loads again in a new one and is told why; stopped and left a key it never answers, it is
// ended after the harness's shortened wait and replaced; killed once more, the third end, the
// page is not loaded again, and the window still closes with Ctrl+W.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "gui_process.hpp"
#include "harness_reports.hpp"

namespace orvantix::gui::test {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, checking every 50 ms; false when it did not by `limit`.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  for (auto deadline = Clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
    bool last = Clock::now() >= deadline;
    if (done()) return true;
    if (last) return false;
  }
}

TEST(WebProcessWindow, PageComesBackAfterACrashAndAHangAndStopsAtTheThirdEnd) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run";
  Scratch scratch;
  Child child(ORVANTIX_SHELL_HARNESS, {},
              {{"HOME", scratch.path().string()},
               {"APPDATA", scratch.path().string()},
               {"TMPDIR", scratch.path().string()},
               {"ORVANTIX_HARNESS_UNRESPONSIVE_MS", "1000"}});
  ASSERT_TRUE(child.started());
  Reports reports;
  // The test page's own three loads first; a web process is killed only while a page runs in
  // it, as WebKit aborts the program when one dies before it has told WebKit its pid.
  ASSERT_TRUE(read_reports_until(child, "done", Clock::now() + 60s, reports)) << child.error_text();
  const std::string window = find_window(child.pid(), 10);
  ASSERT_FALSE(window.empty());

  const pid_t first = web_process_of(child.pid());
  ASSERT_NE(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(read_reports_until(child, "reloaded", Clock::now() + 60s, reports))
      << child.error_text();
  EXPECT_EQ(reports.find("reloaded")->second, "Page reloaded after it crashed");

  const pid_t hung = web_process_of(child.pid());
  ASSERT_NE(hung, 0);
  ASSERT_NE(hung, first);
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
  // WebKit finds the process unresponsive once a key has waited for it.
  command_output("xdotool windowfocus --sync " + window + " key x");
  reports.clear();
  bool replaced = read_reports_until(child, "reloaded", Clock::now() + 60s, reports);
  if (!replaced) ::kill(hung, SIGKILL);
  ASSERT_TRUE(replaced) << child.error_text();
  EXPECT_EQ(reports.find("reloaded")->second, "Page reloaded after it stopped responding");
  EXPECT_TRUE(within(20s, [&] { return ::kill(hung, 0) != 0; }))
      << "the stopped web process was not ended";

  const pid_t last = web_process_of(child.pid());
  ASSERT_NE(last, 0);
  ASSERT_EQ(::kill(last, SIGKILL), 0);
  ASSERT_TRUE(within(20s, [&] {
    return child.error_text().find("the page is not loaded again") != std::string::npos;
  })) << child.error_text();
  EXPECT_EQ(web_process_of(child.pid()), 0) << "the page was loaded again";
  const std::string errors = child.error_text();
  EXPECT_EQ(lines_starting_with(errors, kReloadAfterCrashLine), 1u) << errors;
  EXPECT_EQ(lines_starting_with(errors,
                                "[gui] the page's web process stopped responding for 1 s and was "
                                "ended; loading the page again"),
            1u)
      << errors;
  EXPECT_EQ(lines_starting_with(errors, kThirdEndLine), 1u) << errors;

  // With no page, the window keeps Ctrl+W itself.
  command_output("xdotool windowfocus --sync " + window + " key ctrl+w");
  auto status = child.wait(Clock::now() + 15s);
  ASSERT_TRUE(status) << "the window did not close";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace orvantix::gui::test
