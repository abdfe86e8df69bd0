// The configuration commands. (placeholders until built)
#include "app/commands.hpp"

namespace orvantix::app::commands {

CommandReply get_config(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply save_config(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply save_theme(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply get_hotkeys(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace orvantix::app::commands
