// The settings reader on arbitrary text: what reads must write, and read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config_file.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace orvantix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = core::parse_config(text);
  if (!config) return 0;
  auto written = core::config_to_toml(*config);
  // Some values have no TOML form (text that is not UTF-8); the writer must say so.
  if (!written) return 0;
  auto reread = core::parse_config(*written);
  FUZZ_CHECK(reread.has_value());
  // Compared as written text: the file never keeps credentials, and a NaN quantity is equal
  // to itself only there.
  auto rewritten = core::config_to_toml(*reread);
  FUZZ_CHECK(rewritten.has_value());
  FUZZ_CHECK(*rewritten == *written);
  return 0;
}
