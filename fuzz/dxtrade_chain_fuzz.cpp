// The DXtrade stream chain on arbitrary frames: frames -> messages -> events -> state, whose
// JSON for the page must stay valid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/json_write.hpp"
#include "dxtrade/events.hpp"
#include "dxtrade/frames.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace orvantix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  core::AppState state = core::new_app_state();
  // A record separator lets one input carry several frames of one session.
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\x1e', start);
    if (end == std::string_view::npos) end = input.size();
    dxtrade::ParsedFrame frame = dxtrade::parse_ws_frames(input.substr(start, end - start));
    for (auto& message : frame.messages) {
      for (auto& event : dxtrade::message_to_events(std::move(message))) {
        core::apply_broker_event(state, std::move(event));
      }
    }
    start = end + 1;
  }
  FUZZ_CHECK(nlohmann::json::accept(core::to_json(state)));
  return 0;
}
