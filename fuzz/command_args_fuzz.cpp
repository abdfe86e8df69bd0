// The command argument reader on arbitrary argument objects: every read answers a value or
// an invalid-argument text, never throws, and none recurses once per level. The text is read
// without a nesting limit, as a caller other than the page's reader might hand a value over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/command_args.hpp"
#include "core/records.hpp"

using namespace orvantix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const core::JsonValue value = core::JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  app::CommandArgs args("place_order", value);
  for (std::string_view key : {"symbol", "quantity", "price", "tif", "symbols", "config"}) {
    (void)args.text(key);
    (void)args.number(key);
    (void)args.optional_number(key);
    (void)args.integer(key);
    (void)args.text_list(key);
    (void)args.object(key);
  }
  return 0;
}
