// The bridge's messages, written with the project's JSON writer.
#include "gui/bridge_messages.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/json_text.hpp"
#include "core/json_write.hpp"

namespace orvantix::gui {
namespace {

using core::JsonValue;

// Text from elsewhere becomes part of a script only when it is one complete JSON text, nothing
// before or after it. nlohmann's check stops at a NUL byte as at the end, which would let any
// text after one into the script.
bool is_one_json_text(std::string_view text) {
  return text.find('\0') == text.npos && JsonValue::accept(text);
}

// The call id and the command name of a text that did not read whole, as far as the text
// reads: the outermost object's "id" and "cmd", the last of each met before the parser
// stopped. It builds nothing, so it also reads past nesting of any depth (the parser itself
// keeps its place without recursion).
class CallHead {
 public:
  std::optional<std::uint64_t> id;
  std::optional<std::string> command;

  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool number_integer(JsonValue::number_integer_t) { return other(); }
  bool number_unsigned(JsonValue::number_unsigned_t value) {
    if (depth_ != 1) return true;
    if (member_ == Member::Id) {
      id = value;
      member_ = Member::Other;
      return true;
    }
    return other();
  }
  bool number_float(JsonValue::number_float_t, const std::string&) { return other(); }
  bool string(std::string& value) {
    if (depth_ != 1) return true;
    if (member_ == Member::Command) {
      command = std::move(value);
      member_ = Member::Other;
      return true;
    }
    return other();
  }
  bool binary(JsonValue::binary_t&) { return other(); }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key) {
    if (depth_ == 1)
      member_ = key == "id" ? Member::Id : key == "cmd" ? Member::Command : Member::Other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Member { Other, Id, Command };

  // A member of the wrong kind takes back what an earlier member of that key gave, as the
  // whole reading would keep the last one.
  bool other() {
    if (depth_ == 1) {
      if (member_ == Member::Id) id.reset();
      if (member_ == Member::Command) command.reset();
      member_ = Member::Other;
    }
    return true;
  }
  bool open() {
    other();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Member member_ = Member::Other;
};

UnreadableInvocation unreadable(std::optional<std::uint64_t> id, std::string reason) {
  return UnreadableInvocation{id, std::move(reason)};
}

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

std::expected<Invocation, UnreadableInvocation> parse_invocation(std::string_view text) {
  auto parsed = core::parse_json_text(text, core::RepeatedKey::KeepLast);
  if (!parsed) {
    CallHead head;
    JsonValue::sax_parse(text.begin(), text.end(), &head);
    std::string reason = head.command ? fmt::format("invalid message for command `{}`: {}",
                                                    *head.command, parsed.error())
                                      : fmt::format("invalid message: {}", parsed.error());
    return std::unexpected(unreadable(head.id, std::move(reason)));
  }
  JsonValue& message = *parsed;
  if (!message.is_object()) return std::unexpected(unreadable(std::nullopt, "not an object"));
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned())
    return std::unexpected(unreadable(std::nullopt, "no call id"));
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    return std::unexpected(
        unreadable(id->get<std::uint64_t>(), "invalid message: no command name"));
  }
  Invocation invocation{id->get<std::uint64_t>(), command->get<std::string>(), JsonValue::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null())
    invocation.args = std::move(*args);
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
    return {envelope_head(
                [&](core::JsonWriter& w) {
                  w.member("kind", "reply").member("id", id).member("ok", true);
                },
                "value"),
            std::move(*reply)};
  }
  const std::string error = reply ? std::string("invalid reply value") : std::move(reply.error());
  PageMessage message{envelope_head(
                          [&](core::JsonWriter& w) {
                            w.member("kind", "reply").member("id", id).member("ok", false);
                          },
                          "error"),
                      {}};
  core::JsonWriter(message.value).value(error);
  return message;
}

PageMessage event_message(std::string_view event, std::optional<std::string> payload_json,
                          JsonSource source) {
  std::string head = envelope_head(
      [&](core::JsonWriter& w) { w.member("kind", "event").member("event", event); }, "payload");
  if (payload_json && accepted(*payload_json, source))
    return {std::move(head), std::move(*payload_json)};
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
    before.append(kDeliverOpen)
        .append(messages[i].head)
        .append(messages[i].value)
        .append(kDeliverClose);
  }
  before.append(kDeliverOpen).append(messages[largest].head);
  std::string after(kDeliverClose);
  for (std::size_t i = largest + 1; i < messages.size(); ++i) {
    after.append(kDeliverOpen)
        .append(messages[i].head)
        .append(messages[i].value)
        .append(kDeliverClose);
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

std::string command_not_found(std::string_view name) {
  return fmt::format("command {} not found", name);
}

bool is_page_location(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace orvantix::gui
