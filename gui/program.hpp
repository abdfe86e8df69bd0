// The program from its command line to the running window: main's body, run and setup.
#pragma once

#include <memory>
#include <optional>

#include "core/config.hpp"
#include "gui/args.hpp"
#include "gui/page_recovery.hpp"
#include "gui/window_shell.hpp"

namespace orvantix::gui {

// Puts the one GuiState around the loaded configuration in place, gives the journal its
// bounded wait at window close, and titles the window "orvantix v" and the version text.
void setup(WindowShell& shell, std::optional<core::Config> config);

// Loads the configuration, builds the context, creates the window, runs setup and the event
// loop. Closing the window ends the process. `recovery` times the window's answer to the end
// of its page's web process.
[[noreturn]] void run(const Args& args, CommandHandler handler, PageRecoverySettings recovery);

// main: parses the command line (exiting 0 after help, 2 on any other argument), switches
// debugging on for -d, initialises GTK with no arguments of its own and calls run.
int program_main(int argc, char** argv, CommandHandler handler, PageRecoverySettings recovery = {});

}  // namespace orvantix::gui
