#pragma once
// Painting primitives of the drawn avatar: an anti-aliased filled ellipse,
// an opaque rectangle and the anti-aliased upper half of an ellipse on the
// canvas's middle column (the shoulders). Later shapes paint over earlier
// ones; nothing outside the canvas is touched.

#include <cstdint>
#include <vector>

namespace ze {

// RGB24, rows packed; pixels must hold at least width x height x 3 bytes.
// Pixel (x, y) covers [x, x + 1) x [y, y + 1).
struct AvatarCanvas {
  std::vector<uint8_t> pixels;
  int32_t width = 0;
  int32_t height = 0;
};

// Colours: red in bits 0-7, green in 8-15, blue in 16-23.
void fill_ellipse(AvatarCanvas& canvas, uint32_t colour, float cx, float cy, float rx, float ry);
// Columns floor(x0)..ceil(x1) of rows floor(y0)..ceil(y1), ends included.
void fill_rect(AvatarCanvas& canvas, uint32_t colour, float x0, float y0, float x1, float y1);
// Centred on x = 320; rows up to and including ceil(cy) only.
void fill_upper_half_ellipse(AvatarCanvas& canvas, uint32_t colour, float cy, float rx, float ry);

}  // namespace ze
