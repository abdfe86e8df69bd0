// The command argument reader on arbitrary argument objects: every read answers a value or
// an invalid-argument text, never throws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/command_args.hpp"
#include "core/json_read.hpp"

using namespace orvantix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = core::parse_json_text(text);
  if (!value) return 0;
  app::CommandArgs args("place_order", *value);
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
