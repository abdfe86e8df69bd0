// The page events the session sends: their payloads and their emits.
#include "app/page_events.hpp"

#include <atomic>
#include <utility>

#include "core/json_write.hpp"
#include "core/text_buffers.hpp"

namespace orvantix::app {

std::string connection_status_payload(bool connected, const std::optional<std::string>& account,
                                      std::string_view status) {
  std::string out;
  core::JsonWriter(out)
      .begin_object()
      .member("connected", connected)
      .member("account", account)
      .member("status", status)
      .end_object();
  return out;
}

void emit_connection_status(Shell& shell, bool connected, const std::optional<std::string>& account,
                            std::string_view status) {
  shell.emit("connection-status", connection_status_payload(connected, account, status),
             Delivery::Always);
}

std::string state_update_payload(const core::AppState& state, std::uint64_t seq,
                                 core::StateSections sections) {
  const bool whole = sections == core::section::kAll;
  // Room for what the last whole state took, so a large state is written without regrowing, in
  // a buffer the shell gave back once the page had an earlier one. A few keys take little.
  static std::atomic<std::size_t> last_whole_size{0};
  const std::size_t hint = whole ? last_whole_size.load(std::memory_order_relaxed) : 0;
  std::string out = core::take_text_buffer(hint + hint / 8 + 256);
  core::JsonWriter writer(out);
  writer.begin_object().member("seq", seq);
  if (!whole) writer.member("partial", true);
  writer.key("state");
  core::write_json(writer, state, sections);
  writer.end_object();
  if (whole) last_whole_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

std::uint64_t next_state_number(GuiState& gui) { return gui.state_number.fetch_add(1) + 1; }

void emit_state_update(GuiState& gui, Shell& shell, const core::AppState& snapshot,
                       core::StateSections sections, Delivery delivery) {
  shell.emit("state-update", state_update_payload(snapshot, next_state_number(gui), sections),
             delivery);
}

void emit_short_locate_update(Shell& shell, const core::ShortLocateRequest& request) {
  shell.emit("short-locate-update", core::to_json(request), Delivery::Always);
}

void emit_short_locate_destinations(Shell& shell, const std::vector<std::string>& destinations) {
  std::string out;
  core::JsonWriter(out).value(destinations);
  shell.emit("short-locate-destinations", std::move(out), Delivery::Always);
}

}  // namespace orvantix::app
