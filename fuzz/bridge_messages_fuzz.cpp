// The page bridge on arbitrary posted texts: reading one never throws, and everything that
// goes back to the page for it (a reply either way, a rejection, the answer to a call that did
// not read, an event) is one JSON text that carries the same id and text it was given.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "core/records.hpp"
#include "fuzz/fuzz_check.hpp"
#include "gui/bridge_messages.hpp"

using namespace orvantix;

namespace {

core::JsonValue read_back(const std::string& message) {
  core::JsonValue value = core::JsonValue::parse(message, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!value.is_discarded());
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same text as the location a message comes from.
  (void)gui::is_page_location(text);
  auto call = gui::parse_invocation(text);
  if (!call) {
    // A call whose id reads is answered with the reason, which must reach the page whole.
    if (const auto& id = call.error().id) {
      core::JsonValue answer = read_back(
          gui::reply_message(*id, std::unexpected(call.error().reason), gui::JsonSource::Elsewhere)
              .text());
      FUZZ_CHECK(answer["id"] == *id && answer["ok"] == false && answer["error"].is_string());
    }
    return 0;
  }
  // Arguments of any other shape go on to the command, which names what is wrong with them.
  FUZZ_CHECK(!call->args.is_null());
  const std::string args_json = call->args.dump();

  // Texts the page sent come back from elsewhere: each is checked on its way.
  using gui::JsonSource;
  core::JsonValue success = read_back(
      gui::reply_message(call->id, app::CommandReply(args_json), JsonSource::Elsewhere).text());
  FUZZ_CHECK(success["id"] == call->id && success["value"] == call->args);

  core::JsonValue failure = read_back(
      gui::reply_message(call->id, std::unexpected(call->command), JsonSource::Elsewhere).text());
  FUZZ_CHECK(failure["id"] == call->id && failure["error"] == call->command);

  // The command name as a reply value is seldom JSON; then it must become a failure.
  core::JsonValue raw = read_back(
      gui::reply_message(call->id, app::CommandReply(call->command), JsonSource::Elsewhere).text());
  FUZZ_CHECK(raw["id"] == call->id);

  read_back(gui::reply_message(call->id, std::unexpected(gui::command_not_found(call->command)),
                               JsonSource::OurWriter)
                .text());
  core::JsonValue event =
      read_back(gui::event_message(call->command, args_json, JsonSource::Elsewhere).text());
  FUZZ_CHECK(event["event"] == call->command && event["payload"] == call->args);
  read_back(gui::event_message(call->command, call->command, JsonSource::Elsewhere).text());
  return 0;
}
