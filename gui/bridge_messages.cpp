// The bridge's messages, written with the project's JSON writer.
#include "gui/bridge_messages.hpp"

#include <fmt/format.h>

#include "core/json_write.hpp"

namespace orvantix::gui {
namespace {

// The command layer writes its values with our writer; this check keeps a faulty value from
// ever becoming script: one complete JSON text, nothing before or after it.
bool is_one_json_text(std::string_view text) { return core::JsonValue::accept(text); }

}  // namespace

std::expected<Invocation, std::string> parse_invocation(std::string_view text) {
  core::JsonValue message = core::JsonValue::parse(text, nullptr, false);
  if (message.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!message.is_object()) return std::unexpected(std::string("not an object"));
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return std::unexpected(std::string("no call id"));
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) return std::unexpected(std::string("no command name"));
  Invocation invocation{id->get<std::uint64_t>(), command->get<std::string>(), core::JsonValue::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) invocation.args = std::move(*args);
  return invocation;
}

std::string reply_message(std::uint64_t id, const app::CommandReply& reply) {
  std::string out;
  core::JsonWriter writer(out);
  writer.begin_object().member("kind", "reply").member("id", id);
  if (reply && is_one_json_text(*reply)) {
    writer.member("ok", true).key("value");
    // Checked above to be one JSON text from our writer; the envelope is closed by hand
    // because the writer takes no ready-made JSON.
    out += *reply;
    out += '}';
    return out;
  }
  std::string error = reply ? std::string("invalid reply value") : reply.error();
  writer.member("ok", false).member("error", error).end_object();
  return out;
}

std::string event_message(std::string_view event, const std::optional<std::string>& payload_json) {
  std::string out;
  core::JsonWriter writer(out);
  writer.begin_object().member("kind", "event").member("event", event);
  if (payload_json && is_one_json_text(*payload_json)) {
    writer.key("payload");
    out += *payload_json;
    out += '}';
    return out;
  }
  writer.key("payload").null().end_object();
  return out;
}

std::string delivery_script(const std::vector<std::string>& messages) {
  std::string script;
  for (const std::string& message : messages) {
    script += "window.__orvantixDeliver(";
    script += message;
    script += ");";
  }
  return script;
}

std::string command_not_found(std::string_view name) { return fmt::format("command {} not found", name); }

bool is_page_location(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace orvantix::gui
