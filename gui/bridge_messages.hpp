// The bridge's messages: what the page posts to the native side and what the native side
// delivers back, and which page may talk to it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "core/records.hpp"

namespace orvantix::gui {

// The one address the page is served from; everything under it is ours.
inline constexpr std::string_view kPageScheme = "orvantix";
inline constexpr std::string_view kPageOrigin = "orvantix://app";
inline constexpr std::string_view kPageUri = "orvantix://app/index.html";
// The name of the message handler the bridge posts through.
inline constexpr std::string_view kMessageHandler = "orvantix";

// One command invocation of the page: {"id": N, "cmd": "name", "args": {...}}.
struct Invocation {
  std::uint64_t id;
  std::string command;
  core::JsonValue args;  // an empty object when the page sent none
};

// Reads one posted text; fails with the reason when it is not an invocation (then there is
// no id to answer and the message is dropped).
std::expected<Invocation, std::string> parse_invocation(std::string_view text);

// {"kind":"reply","id":N,"ok":true,"value":V} or {"kind":"reply","id":N,"ok":false,"error":"..."}.
// A success whose value is not exactly one JSON text becomes a failure, so nothing but JSON
// ever reaches the script that delivers it.
std::string reply_message(std::uint64_t id, const app::CommandReply& reply);

// {"kind":"event","event":"name","payload":P}, P null for an event without payload (and for a
// payload that is not exactly one JSON text).
std::string event_message(std::string_view event, const std::optional<std::string>& payload_json);

// The script that hands messages to the bridge in order, in one evaluation:
// window.__orvantixDeliver(<message>); once per message.
std::string delivery_script(const std::vector<std::string>& messages);

// The rejection text of a command name that does not exist.
std::string command_not_found(std::string_view name);

// True for a location on the page's own origin (the only place messages are accepted from
// and navigation may go to): our scheme, our host, any path.
bool is_page_location(std::string_view uri);

}  // namespace orvantix::gui
