// Hotkey bindings through the shared compact JSON writer.
#include "core/config_json.hpp"

namespace orvantix::core {

void write_json(JsonWriter& out, const HotkeyBinding& value) {
  out.begin_object()
      .member("key", value.key)
      .member("action", value.action)
      .member("quantity", value.quantity)
      .member("price_offset", value.price_offset)
      .end_object();
}

}  // namespace orvantix::core
