// The command line of orvantix-gui.
#pragma once

#include <variant>

namespace orvantix::gui {

struct Args {
  bool debug = false;  // -d, --debug
};

// The parsed command line, or the status the program ends with once the parser has printed
// its text: 0 after -h or --help, 2 for every other argument it does not take.
std::variant<Args, int> parse_args(int argc, const char* const* argv);

}  // namespace orvantix::gui
