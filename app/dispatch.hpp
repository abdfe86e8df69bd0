// The one entry for every command the page invokes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/commands.hpp"
#include "core/records.hpp"

namespace orvantix::app {

// The version text the program shows (window title, "get_version", the page's badge).
inline constexpr std::string_view kVersionText = "0.9.119 (a5539283)";

// Receives a command's answer exactly once, on whichever thread finished the command.
using Responder = std::move_only_function<void(CommandReply)>;

// Matches `name` exactly against the 21 command names. "get_version" is answered at once on
// the calling thread; every other command runs as a job of the command runtime, which takes
// `respond` over, and this returns without waiting for it. False when the name is no
// command: nothing ran, `respond` is left with the caller, and the shell rejects the call.
bool dispatch_command(const CommandContext& context, std::string_view name, core::JsonValue args,
                      Responder& respond);

}  // namespace orvantix::app
