// orvantix-gui itself: its command line (before any window) and its window with a settings
// file that keeps a password nobody could move.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gui_process.hpp"

namespace orvantix::gui::test {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run_program(const std::vector<std::string>& arguments) {
  Scratch scratch;
  // No display: a run that got past the command line would fail to open the window rather
  // than hang, and never with 0 or 2.
  Child child(ORVANTIX_GUI_PROGRAM, arguments,
              {{"HOME", scratch.path().string()},
               {"APPDATA", scratch.path().string()},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""}});
  Outcome outcome{-1, {}, {}};
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (auto line = child.next_line(deadline)) outcome.out += *line + "\n";
  outcome.status = child.wait(deadline).value_or(-1);
  outcome.err = child.error_text();
  return outcome;
}

TEST(ProgramCommandLine, HelpPrintsTheOptionsAndExitsZero) {
  for (std::string option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    Outcome outcome = run_program({option});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.out.find("Calderwyn Trader GUI"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("-d,--debug"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Enable debug logging to stderr"), std::string::npos) << outcome.out;
  }
}

TEST(ProgramCommandLine, AnyOtherArgumentExitsTwo) {
  // GTK's own options are ours to refuse too: GTK gets no arguments.
  const std::vector<std::vector<std::string>> cases{
      {"-x"},           {"--verbose"},       {"extra"},  {"-d", "extra"}, {"--version"},
      {"--display=:0"}, {"--gtk-debug=all"}, {"--sync"}, {"-dx"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    Outcome outcome = run_program(arguments);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_FALSE(outcome.err.empty());
  }
}

TEST(ProgramWindow, OpensTitledAtItsSizeSaysAPasswordStaysInTheFileAndClosesWithStatusZero) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run";
  Scratch scratch;
  std::filesystem::create_directories(scratch.path() / "orvantix");
  // A password without a user name is never moved, so it stays in the file.
  std::ofstream(scratch.path() / "orvantix" / "config.toml")
      << "[broker]\nbase_url = \"https://dx.example\"\npassword = \"hunter2-secret\"\n";
  Child child(ORVANTIX_GUI_PROGRAM, {},
              {{"HOME", scratch.path().string()},
               {"APPDATA", scratch.path().string()},
               {"TMPDIR", scratch.path().string()}});
  ASSERT_TRUE(child.started());
  std::string window = find_window(child.pid(), 20);
  ASSERT_FALSE(window.empty()) << child.error_text();
  EXPECT_EQ(command_output("xdotool getwindowname " + window), "orvantix v0.9.119 (a5539283)");
  EXPECT_NE(command_output("xdotool getwindowgeometry " + window).find("Geometry: 1000x620"),
            std::string::npos);
  std::string hints = command_output("xprop -id " + window + " WM_NORMAL_HINTS WM_HINTS");
  EXPECT_NE(hints.find("minimum size: 900 by 500"), std::string::npos) << hints;
  EXPECT_NE(hints.find("bitmap id # to use for icon"), std::string::npos) << hints;
  // The close button: the program ends, and with status 0.
  command_output(std::string(ORVANTIX_SEND_CLOSE_REQUEST) + " " + window);
  EXPECT_EQ(child.wait(Clock::now() + std::chrono::seconds(10)), std::optional<int>(0));
  std::string errors = child.error_text();
  EXPECT_NE(errors.find("[config] config.toml still holds the broker password"), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("hunter2-secret"), std::string::npos);
}

}  // namespace
}  // namespace orvantix::gui::test
