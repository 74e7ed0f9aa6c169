// Any server bytes: the benchmark's RFB client must not crash or write
// outside its screen, and it must reach the same state whether the bytes
// come at once or in pieces (the first input byte picks the piece size).
#include <cstdlib>
#include <cstring>

#include "rfb_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} % 64 + 1;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);

  ze::bench::RfbClient whole, pieces;
  whole.max_side = pieces.max_side = 64;  // keeps every screen small
  auto all = ze::bench::rfb_receive(whole, bytes);
  bool failed = false;
  std::uint64_t completed = 0;
  for (std::size_t at = 0; at < bytes.size() && !failed; at += piece) {
    auto r = ze::bench::rfb_receive(pieces, bytes.subspan(at, std::min(piece, bytes.size() - at)));
    if (!r)
      failed = true;
    else
      completed += *r;
  }
  if (all.has_value() == failed) std::abort();
  if (!all) return 0;
  if (*all != completed || whole.updates != pieces.updates || whole.phase != pieces.phase ||
      whole.framebuffer != pieces.framebuffer || whole.out != pieces.out)
    std::abort();
  return 0;
}
