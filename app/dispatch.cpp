// The one entry for every command the page invokes.
#include "app/dispatch.hpp"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/runtime.hpp"
#include "core/json_write.hpp"

namespace orvantix::app {
namespace {

using Body = CommandReply (*)(const CommandContext&, const CommandArgs&);

struct Entry {
  std::string_view name;
  Body body;
};

// In the order the names are compared.
constexpr std::array<Entry, 20> kCommands{{
    {"connect", commands::connect},
    {"disconnect", commands::disconnect},
    {"switch_account", commands::switch_account},
    {"get_state", commands::get_state},
    {"close_window", commands::close_window},
    {"get_config", commands::get_config},
    {"save_config", commands::save_config},
    {"save_theme", commands::save_theme},
    {"search_symbol", commands::search_symbol},
    {"place_order", commands::place_order},
    {"cancel_order", commands::cancel_order},
    {"close_position", commands::close_position},
    {"get_hotkeys", commands::get_hotkeys},
    {"close_symbol_position", commands::close_symbol_position},
    {"subscribe_quotes", commands::subscribe_quotes},
    {"refresh", commands::refresh},
    // "get_version" sits here in the comparison order; it is answered before the table.
    {"get_short_locate_destinations", commands::get_short_locate_destinations},
    {"request_short_locate", commands::request_short_locate},
    {"accept_short_locate", commands::accept_short_locate},
    {"decline_short_locate", commands::decline_short_locate},
}};

// A body that throws is a job that did not complete: the page gets the join-error text.
CommandReply run_body(Body body, std::string_view name, const CommandContext& context,
                      const core::JsonValue& args) {
  try {
    return body(context, CommandArgs(name, args));
  } catch (...) {
    return std::unexpected(
        fmt::format("Task join error: {}", job_failure_text(std::current_exception())));
  }
}

}  // namespace

bool dispatch_command(const CommandContext& context, std::string_view name, core::JsonValue args,
                      Responder& respond) {
  if (name == "get_version") {
    std::string version;
    core::JsonWriter(version).value(kVersionText);
    respond(std::move(version));
    return true;
  }
  for (const Entry& entry : kCommands) {
    if (entry.name != name) continue;
    spawn_job([context, entry, args = std::move(args), respond = std::move(respond)]() mutable {
      respond(run_body(entry.body, entry.name, context, args));
    });
    return true;
  }
  return false;
}

}  // namespace orvantix::app
