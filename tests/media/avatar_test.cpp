// The avatar's painting primitives on small canvases.

#include "media/avatar.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace ze {
namespace {

constexpr uint32_t kWhite = 0xffffff;

AvatarCanvas black(int32_t w, int32_t h) {
  return {std::vector<uint8_t>(size_t(w) * h * 3, 0), w, h};
}

std::array<int, 3> at(const AvatarCanvas& c, int32_t x, int32_t y) {
  const size_t i = (size_t(y) * c.width + x) * 3;
  return {c.pixels[i], c.pixels[i + 1], c.pixels[i + 2]};
}

using Rgb = std::array<int, 3>;

// Rows (or columns) of the canvas that hold any painted pixel.
std::pair<int32_t, int32_t> painted_rows(const AvatarCanvas& c) {
  int32_t first = -1, last = -1;
  for (int32_t y = 0; y < c.height; ++y)
    for (int32_t x = 0; x < c.width; ++x)
      if (at(c, x, y) != Rgb{0, 0, 0}) {
        if (first < 0) first = y;
        last = y;
      }
  return {first, last};
}

TEST(AvatarEllipse, SolidInsideHalfOnTheEdgeNothingBeyond) {
  auto c = black(640, 360);
  fill_ellipse(c, kWhite, 320.5f, 180.5f, 100.0f, 50.0f);
  EXPECT_EQ(at(c, 320, 180), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(c, 420, 180), (Rgb{127, 127, 127}));  // centre on the boundary
  EXPECT_EQ(at(c, 320, 230), (Rgb{127, 127, 127}));
  EXPECT_EQ(at(c, 422, 180), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(c, 320, 232), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(c, 415, 135), (Rgb{0, 0, 0}));  // near the corner of the bounding box
  EXPECT_EQ(painted_rows(c), (std::pair<int32_t, int32_t>{130, 230}));

  // The colour's bytes go to R, G, B in that order.
  fill_ellipse(c, 0x30'20'10, 320.5f, 180.5f, 10.0f, 10.0f);
  EXPECT_EQ(at(c, 320, 180), (Rgb{0x10, 0x20, 0x30}));
}

TEST(AvatarEllipse, DegenerateAndOffCanvasShapesPaintOnlyWhatIsVisible) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float cx, cy, rx, ry;
    bool paints;
  } cases[] = {
      {20, 20, 0, 5, false},    {20, 20, 5, -1, false},       {-30, -30, 10, 10, false},
      {100, 20, 10, 10, false}, {20, 100, 10, 10, false},     {nan, 20, 5, 5, false},
      {20, 20, nan, 5, false},  {-1e12f, 20, 1e6f, 5, false}, {0, 0, 10, 10, true},
      {39, 39, 30, 3, true},
  };
  for (const auto& k : cases) {
    auto c = black(40, 40);
    c.pixels.resize(c.pixels.size() - 7);  // the last pixels missing: never touched
    fill_ellipse(c, kWhite, k.cx, k.cy, k.rx, k.ry);
    EXPECT_EQ(painted_rows(c).first >= 0, k.paints) << k.cx << "," << k.cy << " " << k.rx << "," << k.ry;
  }
  auto corner = black(40, 40);
  fill_ellipse(corner, kWhite, 0, 0, 10, 10);
  EXPECT_EQ(at(corner, 0, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(corner, 12, 0), (Rgb{0, 0, 0}));
}

TEST(AvatarUpperHalf, FlatAtTheCentreRowAndNothingBelow) {
  auto c = black(640, 360);
  std::fill(c.pixels.begin() + 301 * 640 * 3, c.pixels.end(), uint8_t{9});  // rows below: must stay 9
  fill_upper_half_ellipse(c, kWhite, 300.0f, 150.0f, 100.0f);
  EXPECT_EQ(at(c, 320, 199), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(c, 320, 200), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(c, 172, 300), (Rgb{255, 255, 255}));  // full width at the centre row
  EXPECT_EQ(at(c, 467, 300), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(c, 472, 300), (Rgb{0, 0, 0}));
  for (int32_t y = 301; y < 360; ++y) EXPECT_EQ(at(c, 320, y), (Rgb{9, 9, 9})) << y;

  auto none = black(640, 360);
  fill_upper_half_ellipse(none, kWhite, 100.0f, 0.0f, 50.0f);
  fill_upper_half_ellipse(none, kWhite, 100.0f, -5.0f, -5.0f);
  EXPECT_EQ(painted_rows(none).first, -1);
}

TEST(AvatarRect, InclusiveCornersOpaqueAndClipped) {
  struct Case {
    float x0, y0, x1, y1;
    int32_t columns, rows, first_x, first_y;
  } cases[] = {
      {10.2f, 5.5f, 12.7f, 6.0f, 4, 2, 10, 5},
      {5, 5, 5, 5, 1, 1, 5, 5},
      {6, 5, 5, 9, 0, 0, -1, -1},  // x0 after x1
      {-10, -10, 1.5f, 0.2f, 3, 2, 0, 0},
      {30, 30, 1e9f, 1e9f, 10, 10, 30, 30},
  };
  for (const auto& k : cases) {
    auto c = black(40, 40);
    fill_rect(c, 0x00ff80, k.x0, k.y0, k.x1, k.y1);
    int32_t n = 0, fx = -1, fy = -1;
    for (int32_t y = 0; y < 40; ++y)
      for (int32_t x = 0; x < 40; ++x)
        if (at(c, x, y) != Rgb{0, 0, 0}) {
          EXPECT_EQ(at(c, x, y), (Rgb{0x80, 0xff, 0}));
          if (n++ == 0) {
            fx = x;
            fy = y;
          }
        }
    EXPECT_EQ(n, k.columns * k.rows) << k.x0 << "," << k.y0;
    EXPECT_EQ(fx, k.first_x);
    EXPECT_EQ(fy, k.first_y);
  }
}

TEST(AvatarPainting, RepeatingAColourChangesNothing) {
  auto once = black(64, 64);
  fill_ellipse(once, 0x4080c0, 32, 32, 20, 12);
  fill_rect(once, 0x102030, 3, 3, 9, 9);
  auto twice = once;
  fill_ellipse(twice, 0x4080c0, 32, 32, 20, 12);
  fill_rect(twice, 0x102030, 3, 3, 9, 9);
  // Only the soft edge of the ellipse darkens further towards the colour.
  for (int32_t y = 0; y < 64; ++y) {
    for (int32_t x = 0; x < 64; ++x) {
      if (at(once, x, y) == (Rgb{0xc0, 0x80, 0x40}) || at(once, x, y) == (Rgb{0x30, 0x20, 0x10})) {
        EXPECT_EQ(at(twice, x, y), at(once, x, y));
      }
    }
  }

  // Half coverage of a colour over the same colour leaves it.
  AvatarCanvas c{std::vector<uint8_t>(size_t(640) * 4 * 3), 640, 4};
  for (size_t i = 0; i < c.pixels.size(); i += 3)
    c.pixels[i] = 200, c.pixels[i + 1] = 7, c.pixels[i + 2] = 99;
  const auto before = c.pixels;
  fill_ellipse(c, 200 | 7 << 8 | 99 << 16, 320.5f, 2.5f, 100.0f, 1.0f);
  EXPECT_EQ(c.pixels, before);
}

}  // namespace
}  // namespace ze
