#pragma once
// Colour conversion between packed RGB and NV12 on BT.601 limited-range
// coefficients, in integer arithmetic. The fast paths give exactly the same
// bytes as the plain per-pixel formulas.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ze {

// RGB24 (R, G, B, rows packed) to NV12 with a packed Y plane and a chroma
// plane of height / 2 rows of width bytes (U, V pairs). out is replaced and
// its allocation reused. An input shorter than width * height * 3 bytes gives
// a uniform grey picture (every byte 128).
void rgb_to_nv12(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                 std::vector<std::uint8_t>& out);

// NV12 with its own row stride for both planes, the chroma plane starting at
// row max(height, plane_rows), to RGBA (A = 255, rows packed). Returns false
// and leaves out alone when the input can't hold the picture.
bool nv12_to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, std::size_t plane_rows, std::vector<std::uint8_t>& out);

}  // namespace ze
