// The command line of orvantix-gui, on CLI11.
#include "gui/args.hpp"

#include <CLI/CLI.hpp>

namespace orvantix::gui {

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  Args args;
  CLI::App parser("Calderwyn Trader GUI", "orvantix-gui");
  parser.add_flag("-d,--debug", args.debug, "Enable debug logging to stderr");
  try {
    parser.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    parser.exit(help);
    return 0;
  } catch (const CLI::CallForAllHelp& help) {
    parser.exit(help);
    return 0;
  } catch (const CLI::ParseError& error) {
    // CLI11 has its own codes per kind of error; every one of them is a usage error here.
    parser.exit(error);
    return 2;
  }
  return args;
}

}  // namespace orvantix::gui
