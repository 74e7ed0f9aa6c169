#include "media/avatar.h"

#include <algorithm>
#include <cmath>

namespace ze {

namespace {

// floor and ceil results as pixel indices; far-off and NaN values land
// outside every canvas instead of overflowing.
int32_t index_of(float v) {
  if (!(v == v)) return -1;
  return int32_t(std::clamp(v, -1.0e9f, 1.0e9f));
}
int32_t floor_i(float v) {
  return index_of(std::floor(v));
}
int32_t ceil_i(float v) {
  return index_of(std::ceil(v));
}

bool in_canvas(const AvatarCanvas& c, int32_t x, int32_t y) {
  return x >= 0 && y >= 0 && x < c.width && y < c.height &&
         (size_t(y) * size_t(c.width) + size_t(x)) * 3 + 3 <= c.pixels.size();
}

uint8_t* pixel(AvatarCanvas& c, int32_t x, int32_t y) {
  return c.pixels.data() + (size_t(y) * size_t(c.width) + size_t(x)) * 3;
}

void blend(uint8_t* p, uint32_t colour, float a) {
  for (int k = 0; k < 3; ++k) {
    const float b = p[k], target = float((colour >> (8 * k)) & 0xff);
    p[k] = uint8_t(std::min(b + (target - b) * a, 255.0f));
  }
}

// The soft-edged ellipse over the given rows and columns; the distances use
// dx, dy as radii, the edge width k comes from the radii as given.
void ellipse_rows(AvatarCanvas& c, uint32_t colour, float cx, float cy, float rx, float ry, int32_t y0,
                  int32_t y1, float dx, float dy) {
  const float k = 1.6f / std::max(std::min(rx, ry), 1.0f);
  const int32_t x0 = floor_i(cx - rx - 1.0f), x1 = ceil_i(cx + rx + 1.0f);
  for (int32_t y = std::max(y0, 0); y <= std::min(y1, c.height - 1); ++y) {
    const float ny = (float(y) + 0.5f - cy) / dy;
    for (int32_t x = std::max(x0, 0); x <= std::min(x1, c.width - 1); ++x) {
      const float nx = (float(x) + 0.5f - cx) / dx;
      const float d = nx * nx + ny * ny;
      const float a = std::clamp(0.5f + (1.0f - d) / k, 0.0f, 1.0f);
      if (a > 0.0f && in_canvas(c, x, y)) blend(pixel(c, x, y), colour, a);
    }
  }
}

}  // namespace

void fill_ellipse(AvatarCanvas& canvas, uint32_t colour, float cx, float cy, float rx, float ry) {
  if (!(rx > 0.0f) || !(ry > 0.0f)) return;
  ellipse_rows(canvas, colour, cx, cy, rx, ry, floor_i(cy - ry - 1.0f), ceil_i(cy + ry + 1.0f), rx, ry);
}

void fill_upper_half_ellipse(AvatarCanvas& canvas, uint32_t colour, float cy, float rx, float ry) {
  constexpr float cx = 320.0f;
  ellipse_rows(canvas, colour, cx, cy, rx, ry, floor_i(cy - ry - 1.0f), ceil_i(cy), std::max(rx, 0.001f),
               std::max(ry, 0.001f));
}

void fill_rect(AvatarCanvas& canvas, uint32_t colour, float x0, float y0, float x1, float y1) {
  const int32_t left = std::max(floor_i(x0), 0), right = std::min(ceil_i(x1), canvas.width - 1);
  const int32_t top = std::max(floor_i(y0), 0), bottom = std::min(ceil_i(y1), canvas.height - 1);
  for (int32_t y = top; y <= bottom; ++y)
    for (int32_t x = left; x <= right; ++x)
      if (in_canvas(canvas, x, y)) blend(pixel(canvas, x, y), colour, 1.0f);
}

}  // namespace ze
