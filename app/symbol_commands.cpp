// Symbol search and quote subscription. (placeholders until built)
#include "app/commands.hpp"

namespace orvantix::app::commands {

CommandReply search_symbol(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

CommandReply subscribe_quotes(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace orvantix::app::commands
