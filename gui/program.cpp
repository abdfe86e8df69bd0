// The program from its command line to the running window.
#include "gui/program.hpp"

#include <cstdlib>
#include <string>

#include "app/gui_state.hpp"
#include "app/order_journal.hpp"
#include "core/diagnostics.hpp"
#include "gui/app_context.hpp"
#include "gui/compositing.hpp"
#include "gui/load_config.hpp"

namespace orvantix::gui {

namespace {
// How long the journal may take at window close to write what is queued.
constexpr std::chrono::milliseconds kJournalCloseWait{2000};
}  // namespace

void setup(WindowShell& shell, std::optional<core::Config> config) {
  auto gui = std::make_shared<app::GuiState>(std::move(config));
  shell.manage(gui);
  // The journal gets its bounded time to write what was handed to it before the close; the
  // other threads end with the process.
  shell.on_close([gui] { app::shutdown_journal_for_exit(*gui, kJournalCloseWait); });
  shell.set_title("orvantix v" + std::string(app::kVersionText));
}

void run(const Args& args, CommandHandler handler, PageRecoverySettings recovery) {
  LoadedConfig loaded = load_config();
  if (loaded.password_left_in_file) warn_password_left_in_file();
  AppContext context = app_context();
  g_set_prgname(std::string(context.identifier).c_str());
  g_set_application_name(std::string(context.product_name).c_str());
  auto compositing = compositing_policy(std::getenv(kCompositingSwitch));
  if (!compositing) core::diag_line(compositing.error());
  ShellOptions options{.developer_tools = args.debug,
                       .hardware_acceleration = compositing.value_or(kDefaultHardwareAcceleration),
                       .recovery = recovery};
  auto shell = WindowShell::create(std::move(context), options, std::move(handler));
  setup(*shell, std::move(loaded.config));
  shell->run();
}

int program_main(int argc, char** argv, CommandHandler handler, PageRecoverySettings recovery) {
  auto parsed = parse_args(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Args& args = std::get<Args>(parsed);
  // Before any thread starts and before anything reads the switch.
  if (args.debug && ::setenv("ORVANTIX_DEBUG", "1", 1) != 0) {
    core::diag_line("[gui] cannot set ORVANTIX_DEBUG");
    return 101;
  }
  // GTK takes no options of its own from our command line.
  if (!gtk_init_check(nullptr, nullptr)) {
    core::diag_line("[gui] failed to run: cannot open the display");
    return 1;
  }
  run(args, std::move(handler), recovery);
}

}  // namespace orvantix::gui
