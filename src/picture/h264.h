#pragma once
// Colour conversion between packed RGB and NV12 on BT.601 limited-range
// coefficients, in integer arithmetic. The fast paths give exactly the same
// bytes as the plain per-pixel formulas.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ze {

// RGB24 (R, G, B, rows packed) to NV12 with a packed Y plane and a chroma
// plane of height / 2 rows of width bytes (U, V pairs). out is replaced and
// its allocation reused. An input shorter than width * height * 3 bytes gives
// a uniform grey picture (every byte 128).
void rgb_to_nv12(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                 std::vector<std::uint8_t>& out);

// Byte order of source pixels: packed R, G, B, or 4-byte pixels whose
// fourth byte is ignored.
enum class PixelOrder : std::uint8_t { Rgb24, Rgba, Bgra };

// 4-byte pixels (rows packed, stride = width * 4) straight to NV12, with
// exactly the bytes rgb_to_nv12 gives for the same picture as RGB24. An input
// shorter than width * height * 4 bytes gives a uniform grey picture.
void quad_to_nv12(std::span<const std::uint8_t> pixels, PixelOrder order, std::uint32_t width,
                  std::uint32_t height, std::vector<std::uint8_t>& out);

// Row r of a picture of width pixels in the given order, made on demand (a
// scaler, say). Rows are asked for top to bottom; a returned row must stay
// valid until one further row has been asked for.
using NV12RowSource = std::function<const std::uint8_t*(std::uint32_t row)>;
void rows_to_nv12(const NV12RowSource& row_at, PixelOrder order, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out);

// A decoder's 4:2:0 picture where it lies: the luma plane and either one
// interleaved U, V plane (NV12; v unused) or separate U and V planes, each
// with its own row stride. Chroma row l serves picture rows 2l and 2l + 1.
struct Yuv420Planes {
  const std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  const std::uint8_t* u = nullptr;  // the U, V pairs when interleaved
  std::size_t u_stride = 0;
  const std::uint8_t* v = nullptr;
  std::size_t v_stride = 0;
  bool interleaved = false;
};

// The planes to RGBA with the nv12_to_rgba formulas, written straight into
// out (rows packed). The caller vouches that the planes hold the picture;
// false (out untouched) only for missing planes or a size that overflows.
bool yuv420_to_rgba(const Yuv420Planes& in, std::uint32_t width, std::uint32_t height,
                    std::vector<std::uint8_t>& out);

// NV12 with its own row stride for both planes, the chroma plane starting at
// row max(height, plane_rows), to RGBA (A = 255, rows packed). Returns false
// and leaves out alone when the input can't hold the picture.
bool nv12_to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, std::size_t plane_rows, std::vector<std::uint8_t>& out);

// YUYV (Y0, U, Y1, V for each pixel pair, rows packed) to RGBA with the
// nv12_to_rgba formulas, each row with its own chroma. False (out left
// alone) for an odd width or an input too short for the picture.
bool yuyv_to_rgba(std::span<const std::uint8_t> yuyv, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out);
// Rows first .. last - 1 of the same into out (rows packed, out pointing at
// row 0), for a caller that converts rows as they are needed. The caller
// vouches that the width is even and both buffers hold those rows.
void yuyv_rows_to_rgba(const std::uint8_t* yuyv, std::uint32_t width, std::uint32_t first, std::uint32_t last,
                       std::uint8_t* out);

// Two YUYV rows of 2 * width pixels to width RGBA pixels (A = 255), each the
// mean (sums divided by 4, truncating) of a 2 x 2 block of pixels converted
// as yuyv_to_rgba converts them: a camera picture halved without the whole
// picture in between. The caller vouches that the rows hold 4 * width bytes.
void yuyv_halved_row(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                     std::uint8_t* out);

}  // namespace ze
