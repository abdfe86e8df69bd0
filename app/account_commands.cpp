// The account switch. (placeholders until built)
#include "app/commands.hpp"

namespace orvantix::app::commands {

CommandReply switch_account(const CommandContext&, const CommandArgs&) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace orvantix::app::commands
