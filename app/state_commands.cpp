// The state and window commands. (placeholders until built)
#include "app/commands.hpp"

namespace orvantix::app::commands {

CommandReply get_state(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply close_window(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace orvantix::app::commands
