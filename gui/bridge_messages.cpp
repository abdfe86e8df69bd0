// The bridge's messages, written with the project's JSON writer.
#include "gui/bridge_messages.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/json_write.hpp"

namespace orvantix::gui {
namespace {

// Text from elsewhere becomes part of a script only when it is one complete JSON text, nothing
// before or after it.
bool is_one_json_text(std::string_view text) { return core::JsonValue::accept(text); }

bool accepted(std::string_view text, JsonSource source) {
  return source == JsonSource::OurWriter || is_one_json_text(text);
}

// The envelope's members and the value's key; the closing brace follows the value.
template <class Members>
std::string envelope_head(Members members, std::string_view value_key) {
  std::string head;
  core::JsonWriter writer(head);
  writer.begin_object();
  members(writer);
  writer.key(value_key);
  return head;
}

constexpr std::string_view kDeliverOpen = "window.__orvantixDeliver(";
constexpr std::string_view kDeliverClose = "});";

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

std::string PageMessage::text() const {
  std::string out;
  out.reserve(head.size() + value.size() + 1);
  out.append(head).append(value).append("}");
  return out;
}

PageMessage reply_message(std::uint64_t id, app::CommandReply reply, JsonSource source) {
  if (reply && accepted(*reply, source)) {
    return {envelope_head([&](core::JsonWriter& w) { w.member("kind", "reply").member("id", id).member("ok", true); },
                          "value"),
            std::move(*reply)};
  }
  const std::string error = reply ? std::string("invalid reply value") : std::move(reply.error());
  PageMessage message{
      envelope_head([&](core::JsonWriter& w) { w.member("kind", "reply").member("id", id).member("ok", false); },
                    "error"),
      {}};
  core::JsonWriter(message.value).value(error);
  return message;
}

PageMessage event_message(std::string_view event, std::optional<std::string> payload_json, JsonSource source) {
  std::string head =
      envelope_head([&](core::JsonWriter& w) { w.member("kind", "event").member("event", event); }, "payload");
  if (payload_json && accepted(*payload_json, source)) return {std::move(head), std::move(*payload_json)};
  return {std::move(head), std::string("null")};
}

std::string delivery_script(std::vector<PageMessage> messages) {
  if (messages.empty()) return {};
  std::size_t largest = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (messages[i].value.size() > messages[largest].value.size()) largest = i;
  }
  // Everything before the largest value goes in front of it, everything after it behind.
  std::string before;
  for (std::size_t i = 0; i < largest; ++i) {
    before.append(kDeliverOpen).append(messages[i].head).append(messages[i].value).append(kDeliverClose);
  }
  before.append(kDeliverOpen).append(messages[largest].head);
  std::string after(kDeliverClose);
  for (std::size_t i = largest + 1; i < messages.size(); ++i) {
    after.append(kDeliverOpen).append(messages[i].head).append(messages[i].value).append(kDeliverClose);
  }
  std::string script = std::move(messages[largest].value);
  const std::size_t value_size = script.size();
  const std::size_t size = before.size() + value_size + after.size();
  // The size handed to the operation may exceed the one asked for when the buffer grows.
  script.resize_and_overwrite(size, [&](char* data, std::size_t) {
    std::memmove(data + before.size(), data, value_size);
    std::memcpy(data, before.data(), before.size());
    std::memcpy(data + before.size() + value_size, after.data(), after.size());
    return size;
  });
  return script;
}

std::string command_not_found(std::string_view name) { return fmt::format("command {} not found", name); }

bool is_page_location(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace orvantix::gui
