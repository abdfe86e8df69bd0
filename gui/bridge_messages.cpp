// The bridge's messages, written with the project's JSON writer.
#include "gui/bridge_messages.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace orvantix::gui {
namespace {

using core::JsonValue;

// The command layer writes its values with our writer; this check keeps a faulty value from
// ever becoming script: one complete JSON text, nothing before or after it.
bool is_one_json_text(std::string_view text) { return JsonValue::accept(text); }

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
    if (depth_ == 1) member_ = key == "id" ? Member::Id : key == "cmd" ? Member::Command : Member::Other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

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

}  // namespace

std::expected<Invocation, UnreadableInvocation> parse_invocation(std::string_view text) {
  auto parsed = core::parse_json_text(text, core::RepeatedKey::KeepLast);
  if (!parsed) {
    CallHead head;
    JsonValue::sax_parse(text.begin(), text.end(), &head);
    std::string reason = head.command
                             ? fmt::format("invalid message for command `{}`: {}", *head.command, parsed.error())
                             : fmt::format("invalid message: {}", parsed.error());
    return std::unexpected(unreadable(head.id, std::move(reason)));
  }
  JsonValue& message = *parsed;
  if (!message.is_object()) return std::unexpected(unreadable(std::nullopt, "not an object"));
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return std::unexpected(unreadable(std::nullopt, "no call id"));
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    return std::unexpected(unreadable(id->get<std::uint64_t>(), "invalid message: no command name"));
  }
  Invocation invocation{id->get<std::uint64_t>(), command->get<std::string>(), JsonValue::object()};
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

std::vector<std::size_t> messages_to_deliver(const std::vector<bool>& is_state) {
  std::size_t newest_state = is_state.size();
  for (std::size_t i = is_state.size(); i-- > 0;) {
    if (is_state[i]) {
      newest_state = i;
      break;
    }
  }
  std::vector<std::size_t> keep;
  keep.reserve(is_state.size());
  for (std::size_t i = 0; i < is_state.size(); ++i) {
    if (!is_state[i] || i == newest_state) keep.push_back(i);
  }
  return keep;
}

std::string command_not_found(std::string_view name) { return fmt::format("command {} not found", name); }

bool is_page_location(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace orvantix::gui
