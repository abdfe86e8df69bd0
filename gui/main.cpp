// The entry of orvantix-gui.
#include "app/dispatch.hpp"
#include "gui/program.hpp"

int main(int argc, char** argv) {
  return orvantix::gui::program_main(argc, argv, orvantix::app::dispatch_command);
}
