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

// A posted text that is no invocation: why, and the call id when one could be read before
// what went wrong. A call with an id is answered with `reason` as its error, so the page's
// promise settles; without one there is nobody to answer and the text is dropped.
struct UnreadableInvocation {
  std::optional<std::uint64_t> id;
  std::string reason;
};

// Reads one posted text with the limits of every reader of outside JSON (nesting at most
// core::kMaxJsonDepth levels, the whole message counted; a lone surrogate escape refused;
// a key given twice keeps its last value). The bridge writes the id and the command name
// before the arguments, so arguments that do not read still leave the call answerable:
//   invalid message for command `save_config`: nesting deeper than 128 levels at line 1 column 170
std::expected<Invocation, UnreadableInvocation> parse_invocation(std::string_view text);

// Where a JSON text handed to the bridge was written. Our writer's text is one JSON text by
// construction and goes to the page as it is (the shell's events and command answers are all
// written by it). Text from anywhere else is checked first, so that nothing but JSON ever
// becomes part of the script that delivers it.
enum class JsonSource { OurWriter, Elsewhere };

// One message for the page, kept in its pieces until the delivery script is built, so that a
// large value is copied only once on its way: the envelope up to the value, the value (one
// JSON text), and a closing brace.
struct PageMessage {
  std::string head;
  std::string value;

  // The whole message, as the page reads it.
  std::string text() const;
};

// {"kind":"reply","id":N,"ok":true,"value":V} or {"kind":"reply","id":N,"ok":false,"error":"..."}.
// A success from elsewhere whose value is not exactly one JSON text becomes a failure.
PageMessage reply_message(std::uint64_t id, app::CommandReply reply, JsonSource source);

// {"kind":"event","event":"name","payload":P}, P null for an event without payload (and for a
// payload from elsewhere that is not exactly one JSON text).
PageMessage event_message(std::string_view event, std::optional<std::string> payload_json,
                          JsonSource source);

// The script that hands messages to the bridge in order, in one evaluation:
// window.__orvantixDeliver(<message>); once per message. It is built in the buffer of the
// largest value, around it, so a state's payload is never copied on its way to the web view
// and no fresh memory is taken for it.
std::string delivery_script(std::vector<PageMessage> messages);

// The rejection text of a command name that does not exist.
std::string command_not_found(std::string_view name);

// True for a location on the page's own origin (the only place messages are accepted from
// and navigation may go to): our scheme, our host, any path.
bool is_page_location(std::string_view uri);

}  // namespace orvantix::gui
