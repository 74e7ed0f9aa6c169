// H.264 access units come from the peer: the decoder must refuse or
// conceal whatever arrives, and stay usable for the next unit.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "picture/h264mac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Peer units are bounded by the session message limits; keep runs quick.
  if (size > 64 * 1024) return 0;
  ze::VtDecoder decoder;
  std::vector<uint8_t> rgba;
  const std::span<const uint8_t> unit(data, size);
  for (int round = 0; round < 2; ++round) {  // the second round meets the session the first one made
    auto r = ze::vt_decode_frame(decoder, unit, rgba);
    if (r && r->has_value() && rgba.size() != size_t((*r)->width) * (*r)->height * 4) __builtin_trap();
  }
  return 0;
}
