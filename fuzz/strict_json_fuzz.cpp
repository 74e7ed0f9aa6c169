// Any bytes: the strict reader must not crash, and whatever it accepts must
// be written back to text that it accepts again as the same value.
#include <cstdlib>
#include <string_view>

#include "common/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool allow_null : {false, true}) {
    auto value = ze::parse_strict_json(text, ze::StrictJsonOptions{.allow_null = allow_null});
    if (!value) continue;
    (void)ze::describe_json_value(*value);
    (void)ze::json_u64(*value);
    (void)ze::json_u8(*value);
    (void)ze::json_i64(*value);
    auto again = ze::parse_strict_json(value->dump(), ze::StrictJsonOptions{.allow_null = true});
    if (!again || *again != *value) std::abort();
  }
  return 0;
}
