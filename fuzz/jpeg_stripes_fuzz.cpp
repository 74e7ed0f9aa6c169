// A full picture from a host is split into stripes before decoding: any
// bytes must give stripes that lie inside the picture, or none.
#include <cstdint>
#include <span>

#include "picture/jpegstripes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stripes = ze::split_jpeg_stripes(std::span<const std::uint8_t>(data, size));
  if (!stripes) return 0;
  std::uint64_t next = 0;
  for (const auto& s : *stripes) {
    if (s.first_row != next || s.rows == 0 || s.jpeg.size() < 4) __builtin_trap();
    next += s.rows;
  }
  return 0;
}
