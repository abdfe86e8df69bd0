// The record readers on arbitrary JSON text: whatever reads must write as valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/json_write.hpp"
#include "dxtrade/record_readers.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace orvantix;

namespace {

// Read is any callable whose result tests false on rejection and dereferences to a record; a
// rejection ends the check quietly, while an accepted record must write through JsonWriter as text
// nlohmann accepts.
template <class Read>
void check_reader(const core::JsonValue& value, Read read) {
  auto record = read(value);
  if (!record) return;
  std::string out;
  core::JsonWriter writer(out);
  writer.value(*record);
  FUZZ_CHECK(nlohmann::json::accept(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Text that is not JSON has nothing for the readers to see, so the input ends here.
  auto value = core::parse_json_text(text);
  if (!value) return 0;
  check_reader(*value, dxtrade::read_order);
  check_reader(*value, dxtrade::read_position);
  check_reader(*value, dxtrade::read_instrument);
  check_reader(*value, dxtrade::read_account_metrics);
  check_reader(*value, dxtrade::read_optional_account_metrics);
  check_reader(*value, dxtrade::read_orders);
  check_reader(*value, dxtrade::read_positions);
  check_reader(*value, dxtrade::read_instruments);
  // This reader takes the raw text rather than the parsed value, and its result is checked through
  // to_json rather than JsonWriter.
  if (auto instrument = dxtrade::read_instrument_text(text)) {
    FUZZ_CHECK(nlohmann::json::accept(core::to_json(*instrument)));
  }
  return 0;
}
