#pragma once
// A screen for video tests: a flat background with one square that the test
// moves, painted on an X display, and checks of decoded pixels against it.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

#include "channel/codec.h"

// Last, and its macros that clash with the test framework undone.
#include <X11/Xlib.h>
#undef None
#undef Status
#undef Bool

namespace ze::test {

constexpr int kScreenWidth = 640, kScreenHeight = 480;
constexpr unsigned long kBackground = 0x204060, kSquare = 0xE0C020;
constexpr int kSide = 64, kTop = 100;

struct Rgb {
  int r, g, b;
};
inline Rgb rgb_of(unsigned long pixel) {
  return {int(pixel >> 16) & 255, int(pixel >> 8) & 255, int(pixel) & 255};
}

// Background with the square at (left, kTop).
inline void paint_square(Display* dpy, int left) {
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, kBackground);
  XFillRectangle(dpy, root, gc, 0, 0, kScreenWidth, kScreenHeight);
  XSetForeground(dpy, gc, kSquare);
  XFillRectangle(dpy, root, gc, left, kTop, kSide, kSide);
  XFreeGC(dpy, gc);
  XSync(dpy, 0);
}

// px: R, G, B of one decoded pixel.
inline void expect_near(const uint8_t* px, Rgb want, int tolerance, const char* where) {
  EXPECT_NEAR(px[0], want.r, tolerance) << where;
  EXPECT_NEAR(px[1], want.g, tolerance) << where;
  EXPECT_NEAR(px[2], want.b, tolerance) << where;
}

inline std::vector<uint8_t> decode_jpeg(const msg::Bytes& jpeg, int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  tjhandle tj = tjInitDecompress();
  const int r = tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(tj);
  EXPECT_EQ(r, 0);
  return rgb;
}

// Pastes the tiles of a delta into an RGB24 screen of kScreenWidth.
inline void apply_delta(std::vector<uint8_t>& screen, const msg::DeltaFrame& delta) {
  for (const auto& t : delta.tiles) {
    auto tile = decode_jpeg(t.jpeg, int(t.width), int(t.height));
    for (uint32_t y = 0; y < t.height; ++y)
      std::copy_n(&tile[size_t(y) * t.width * 3], t.width * 3, &screen[((t.y + y) * kScreenWidth + t.x) * 3]);
  }
}

}  // namespace ze::test
