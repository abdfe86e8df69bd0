// The short-locate commands. (placeholders until built)
#include "app/commands.hpp"

namespace orvantix::app::commands {

CommandReply get_short_locate_destinations(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply request_short_locate(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply accept_short_locate(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply decline_short_locate(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace orvantix::app::commands
