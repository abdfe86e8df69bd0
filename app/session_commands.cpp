// The session's commands: connect, disconnect, refresh. (placeholders until built)
#include "app/commands.hpp"

namespace orvantix::app::commands {

CommandReply connect(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply disconnect(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply refresh(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace orvantix::app::commands
