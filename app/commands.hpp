// The page's commands: each reads its own arguments and answers a JSON value or an error text.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/command_args.hpp"
#include "app/gui_state.hpp"
#include "app/session_settings.hpp"
#include "app/shell.hpp"
#include "core/broker_error.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"

namespace orvantix::app {

// A command's answer: the JSON text of its value ("null" for none), or the error text that
// the page receives as the call's rejection.
using CommandReply = std::expected<std::string, std::string>;

// What every command body receives besides its arguments.
struct CommandContext {
  std::shared_ptr<GuiState> gui;
  std::shared_ptr<Shell> shell;
  // The session's clocks and opens; the production values when null.
  std::shared_ptr<const SessionSettings> settings;

  const SessionSettings& session_settings() const;
  // Where the configuration commands keep the broker credentials: the platform's store when
  // null; tests hand in one of their own.
  std::shared_ptr<core::CredentialStore> credentials;
  // How the configuration commands write the configuration file: core::save_config_file when
  // empty; tests hand in a slow one.
  std::function<core::BrokerResult<void>(const core::Config&)> write_config;
};

// The bodies run on the command runtime's pool and may block there. An argument error is
// answered before anything changes.
namespace commands {
// The session (connect, disconnect, refresh).
CommandReply connect(const CommandContext& context, const CommandArgs& args);
CommandReply disconnect(const CommandContext& context, const CommandArgs& args);
CommandReply refresh(const CommandContext& context, const CommandArgs& args);
// The account switch.
CommandReply switch_account(const CommandContext& context, const CommandArgs& args);
// State and window.
CommandReply get_state(const CommandContext& context, const CommandArgs& args);
CommandReply close_window(const CommandContext& context, const CommandArgs& args);
// Configuration.
CommandReply get_config(const CommandContext& context, const CommandArgs& args);
CommandReply save_config(const CommandContext& context, const CommandArgs& args);
CommandReply save_theme(const CommandContext& context, const CommandArgs& args);
CommandReply get_hotkeys(const CommandContext& context, const CommandArgs& args);
// Orders and closing.
CommandReply place_order(const CommandContext& context, const CommandArgs& args);
CommandReply cancel_order(const CommandContext& context, const CommandArgs& args);
CommandReply close_position(const CommandContext& context, const CommandArgs& args);
CommandReply close_symbol_position(const CommandContext& context, const CommandArgs& args);
// Symbols and quotes.
CommandReply search_symbol(const CommandContext& context, const CommandArgs& args);
CommandReply subscribe_quotes(const CommandContext& context, const CommandArgs& args);
// Short locates.
CommandReply get_short_locate_destinations(const CommandContext& context, const CommandArgs& args);
CommandReply request_short_locate(const CommandContext& context, const CommandArgs& args);
CommandReply accept_short_locate(const CommandContext& context, const CommandArgs& args);
CommandReply decline_short_locate(const CommandContext& context, const CommandArgs& args);
}  // namespace commands

}  // namespace orvantix::app
