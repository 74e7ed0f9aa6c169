/*
 * Checks conversions between RGB pixels and YUV 4:2:0 pictures, in both directions, against small
 * tables of known colours and against two plain integer formulas, reference_nv12 and
 * reference_rgba. The usual path is to build a seeded random or exhaustive picture, convert it
 * into a vector that may hold stale bytes, and let expect_same compare the result with the
 * formula. Four-byte pixels, rows made on demand and separate decoder planes are repackaged from
 * the same kind of data, so the same two formulas judge them as well. Refused or unusable input
 * has tests of its own, which also fix what the output vector holds afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "picture/h264.h"

namespace ze {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The conversions written out pixel by pixel, as plainly as possible; the
// library's fast paths must match them byte for byte.
Bytes reference_nv12(const Bytes& rgb, std::uint32_t w, std::uint32_t h) {
  // Everything starts at 128, so unusable input comes back grey and bytes that belong to no full 2
  // x 2 block stay neutral. A 3 x 3 picture has 9 + 4 = 13 bytes: 9 luma, one U V pair at 9 and
  // 10, and bytes 11 and 12 left at 128.
  Bytes out(std::size_t(w) * h + std::size_t(w) * h / 2, 128);
  // Input one byte too short is not converted in part; the whole picture stays grey, luma
  // included.
  if (w == 0 || h == 0 || rgb.size() < std::size_t(w) * h * 3) return out;
  auto px = [&](std::size_t x, std::size_t y, int ch) { return int(rgb[(y * w + x) * 3 + ch]); };
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      out[y * w + x] =
          std::uint8_t(((66 * px(x, y, 0) + 129 * px(x, y, 1) + 25 * px(x, y, 2) + 128) >> 8) + 16);
  // A picture one pixel wide or high has no full 2 x 2 block, so its luma is converted and any
  // chroma bytes keep 128.
  if (w < 2 || h < 2) return out;
  for (std::size_t l = 0; l < h / 2; ++l)
    for (std::size_t c = 0; c < w / 2; ++c) {
      int m[3];
      // The four pixels are summed first and divided once by the shift, which drops the fraction.
      // Averaging in pairs or rounding would give other bytes than the formula.
      for (int ch = 0; ch < 3; ++ch)
        m[ch] = (px(2 * c, 2 * l, ch) + px(2 * c + 1, 2 * l, ch) + px(2 * c, 2 * l + 1, ch) +
                 px(2 * c + 1, 2 * l + 1, ch)) >>
                2;
      // Chroma rows are w bytes long, also for odd w, where the last byte of each row is not
      // written. U comes first, V right after it.
      const std::size_t at = std::size_t(w) * h + l * w + 2 * c;
      // The sum can be negative and the shift then rounds down, not towards zero: pure red gives
      // (-38 * 255 + 128) >> 8 = -38, so U is 90.
      out[at] = std::uint8_t(((-38 * m[0] - 74 * m[1] + 112 * m[2] + 128) >> 8) + 128);
      out[at + 1] = std::uint8_t(((112 * m[0] - 94 * m[1] - 18 * m[2] + 128) >> 8) + 128);
    }
  return out;
}

// The conversion back to RGB leaves the byte range on both sides, so it must saturate; a bare cast
// would wrap 256 to 0.
std::uint8_t clamp8(int v) {
  return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Expects input that is large enough and does not check it, so callers must size the picture
// first. The stride applies to luma and chroma rows alike.
Bytes reference_rgba(const Bytes& in, std::uint32_t w, std::uint32_t h, std::size_t stride,
                     std::size_t plane_rows) {
  // Chroma starts after the padded luma plane. A plane_rows of 0, or one below h, means there is
  // no padding and chroma follows row h - 1.
  const std::size_t rows = std::max<std::size_t>(h, plane_rows);
  // The fill also supplies the alpha bytes: the loop writes only the first three bytes of a pixel,
  // so the fourth stays 255.
  Bytes out(std::size_t(w) * h * 4, 255);
  for (std::size_t i = 0; i < h; ++i)
    for (std::size_t j = 0; j < w; ++j) {
      const int y = in[stride * i + j];
      // Two rows and two columns share one U V pair, so the column is rounded down to even. With
      // odd w the last column is even itself, and its V byte lies one past the picture's width.
      const std::size_t at = stride * (rows + i / 2) + (j & ~std::size_t{1});
      const int u = in[at] - 128;
      const int v = in[at + 1] - 128;
      // This is 298 * (y - 16) + 128 multiplied out; the 128 rounds the later shift by 8. For y =
      // 16 it gives 128, which shifts to 0, and for y = 235 it gives 65390, which shifts to 255.
      const int e = 298 * y - 4640;
      std::uint8_t* p = &out[(i * w + j) * 4];
      p[0] = clamp8((e + 409 * v) >> 8);
      p[1] = clamp8((e - 208 * v - 100 * u) >> 8);
      p[2] = clamp8((e + 516 * u) >> 8);
    }
  return out;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes in each
// run and a failure can be repeated.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = std::uint8_t(rng());
  return b;
}

// Finds the first differing byte, so a failure names the place.
void expect_same(const Bytes& got, const Bytes& want, const std::string& what) {
  // The sizes must agree before the loop, which indexes both vectors by the length of got. A fatal
  // failure here leaves only this helper, so callers that go on looping ask HasFatalFailure
  // themselves.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(int(got[i]), int(want[i])) << what << " first difference at byte " << i;
}

// Each picture has a single colour, so the block mean is the colour itself and the table can state
// U and V directly.
TEST(RgbToNv12, KnownColours) {
  struct Case {
    std::uint8_t r, g, b;
    int y, u, v;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {255, 0, 0, 82, 90, 240},
      {0, 0, 255, 41, 240, 110},   {0, 255, 0, 144, 54, 34},       {128, 128, 128, 126, 128, 128},
      {255, 255, 0, 210, 16, 146}, {0, 255, 255, 169, 166, 16},
  };
  for (const auto& c : cases) {
    // 18 x 2 so the fast path (16 pixels) and the scalar tail both see it.
    Bytes rgb;
    for (int i = 0; i < 18 * 2; ++i) rgb.insert(rgb.end(), {c.r, c.g, c.b});
    Bytes out;
    rgb_to_nv12(rgb, 18, 2, out);
    // 36 luma bytes for two rows of 18, then one chroma row of nine U V pairs.
    ASSERT_EQ(out.size(), 18u * 2 + 18u);
    for (std::size_t i = 0; i < 36; ++i)
      EXPECT_EQ(out[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (std::size_t i = 36; i < 54; i += 2) {
      EXPECT_EQ(out[i], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_EQ(out[i + 1], c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
  }
}

TEST(RgbToNv12, FourByTwoLayout) {
  // Left block red, right block blue: 8 luma bytes, then U V left, U V right.
  Bytes rgb;
  for (int row = 0; row < 2; ++row)
    for (int x = 0; x < 4; ++x)
      x < 2 ? rgb.insert(rgb.end(), {255, 0, 0}) : rgb.insert(rgb.end(), {0, 0, 255});
  Bytes out;
  rgb_to_nv12(rgb, 4, 2, out);
  // Red gives Y 82 with U V 90 240, blue gives Y 41 with U V 240 110. Both luma rows come first,
  // then the single chroma row.
  EXPECT_EQ(out, (Bytes{82, 82, 41, 41, 82, 82, 41, 41, 90, 240, 240, 110}));
}

TEST(RgbToNv12, TruncatingBlockAverage) {
  // R sums to 1 + 1 + 1 + 0 = 3: the mean is 0, not 0.75 rounded up.
  const Bytes rgb = {1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0};
  Bytes out;
  rgb_to_nv12(rgb, 2, 2, out);
  EXPECT_EQ(out, reference_nv12(Bytes(12, 0), 2, 2));
}

TEST(RgbToNv12, MatchesFormulaForAllSizesAndContent) {
  struct Size {
    std::uint32_t w, h;
  };
  const Size sizes[] = {{1, 1},  {1, 2},  {2, 1},  {2, 2},  {3, 3},   {15, 7},   {16, 2},
                        {17, 3}, {31, 5}, {33, 4}, {47, 9}, {100, 1}, {1366, 3}, {64, 64}};
  std::uint32_t seed = 1;
  for (const auto& s : sizes) {
    const Bytes rgb = random_bytes(std::size_t(s.w) * s.h * 3, seed++);
    Bytes out(7, 9);  // stale content and size must not survive
    rgb_to_nv12(rgb, s.w, s.h, out);
    expect_same(out, reference_nv12(rgb, s.w, s.h), std::to_string(s.w) + "x" + std::to_string(s.h));
  }
}

TEST(RgbToNv12, EveryColourOnUniformBlocks) {
  // One picture per red value; 2 x 2 blocks of one colour with green by block
  // row and blue by block column cover every luma and chroma input.
  const std::uint32_t w = 512, h = 512;
  Bytes rgb(std::size_t(w) * h * 3);
  Bytes out;
  for (int r = 0; r < 256; ++r) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // Halving x and y makes each 2 x 2 block uniform, so its mean is exact. 512 / 2 = 256
        // steps each way pair all greens with all blues for this red.
        std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
        p[0] = std::uint8_t(r);
        p[1] = std::uint8_t(y / 2);
        p[2] = std::uint8_t(x / 2);
      }
    rgb_to_nv12(rgb, w, h, out);
    expect_same(out, reference_nv12(rgb, w, h), "red " + std::to_string(r));
    // Without this, one wrong conversion would go on to report a failure for each remaining red
    // value.
    if (HasFatalFailure()) return;
  }
}

// Too few bytes still give a buffer of the full picture size, all 128: 23 bytes for 4 x 2 give 12
// grey bytes. A zero width or height gives an empty buffer, so the old three bytes must go.
TEST(RgbToNv12, UnusableInputGivesGrey) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
  };
  const Case cases[] = {{4, 2, 4 * 2 * 3 - 1}, {0, 4, 12}, {4, 0, 12}, {1920, 1080, 0}};
  for (const auto& c : cases) {
    Bytes out = {1, 2, 3};
    rgb_to_nv12(random_bytes(c.bytes, 5), c.w, c.h, out);
    EXPECT_EQ(out, Bytes(std::size_t(c.w) * c.h * 3 / 2, 128)) << c.w << "x" << c.h << " from " << c.bytes;
  }
}

// The same picture as 4-byte pixels in the given order, the fourth byte
// random so a conversion that reads it shows.
Bytes quad_of(const Bytes& rgb, PixelOrder order, std::uint32_t seed) {
  const Bytes noise = random_bytes(rgb.size() / 3, seed);
  Bytes out(rgb.size() / 3 * 4);
  for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
    const bool bgra = order == PixelOrder::Bgra;
    // For BGRA the first and third bytes trade places, while green keeps its position in both
    // orders.
    out[4 * i] = rgb[3 * i + (bgra ? 2 : 0)];
    out[4 * i + 1] = rgb[3 * i + 1];
    out[4 * i + 2] = rgb[3 * i + (bgra ? 0 : 2)];
    out[4 * i + 3] = noise[i];
  }
  return out;
}

TEST(QuadToNv12, MatchesTheRgbFormulaForEveryShapeAndOrder) {
  // Widths cover every mix of the 32-, 16-pixel and per-pixel steps; the
  // input is exactly as long as the picture, so an over-read shows under the
  // address sanitizer.
  std::uint32_t seed = 900;
  for (PixelOrder order : {PixelOrder::Rgba, PixelOrder::Bgra})
    for (std::uint32_t w : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 100u, 1366u})
      for (std::uint32_t h : {1u, 2u, 3u, 4u, 7u}) {
        const Bytes rgb = random_bytes(std::size_t(w) * h * 3, seed++);
        // The stale bytes differ from the wanted size, so the conversion has to resize the vector
        // as well as fill it.
        Bytes out(5, 1);
        quad_to_nv12(quad_of(rgb, order, seed++), order, w, h, out);
        expect_same(
            out, reference_nv12(rgb, w, h),
            (order == PixelOrder::Bgra ? "BGRA " : "RGBA ") + std::to_string(w) + "x" + std::to_string(h));
        if (HasFatalFailure()) return;
      }
}

TEST(QuadToNv12, EveryColourOnUniformBlocks) {
  const std::uint32_t w = 512, h = 512;
  Bytes rgb(std::size_t(w) * h * 3);
  Bytes out;
  // Steps of 5 keep the run short and still reach both ends, 0 and 255, in 52 pictures.
  for (int r = 0; r < 256; r += 5) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
        p[0] = std::uint8_t(r);
        p[1] = std::uint8_t(y / 2);
        p[2] = std::uint8_t(x / 2);
      }
    quad_to_nv12(quad_of(rgb, PixelOrder::Bgra, std::uint32_t(r)), PixelOrder::Bgra, w, h, out);
    expect_same(out, reference_nv12(rgb, w, h), "red " + std::to_string(r));
    if (HasFatalFailure()) return;
  }
}

TEST(QuadToNv12, ShortInputGivesGrey) {
  Bytes out = {1, 2, 3};
  // One byte less than the 32 that a 4 x 2 picture of four-byte pixels needs.
  quad_to_nv12(random_bytes(4 * 2 * 4 - 1, 3), PixelOrder::Bgra, 4, 2, out);
  EXPECT_EQ(out, Bytes(12, 128));
}

TEST(RowsToNv12, RowsMadeOnDemandGiveTheSamePicture) {
  // Each row is handed out of one of two scratch rows, overwritten as soon
  // as the promise (valid until the next row is asked for) allows.
  const std::uint32_t w = 70, h = 9;
  const Bytes rgb = random_bytes(std::size_t(w) * h * 3, 77);
  Bytes scratch(std::size_t(w) * 3 * 2);
  std::vector<std::uint32_t> asked;
  Bytes out;
  rows_to_nv12(
      [&](std::uint32_t row) {
        asked.push_back(row);
        // Row 2 lands on row 0, row 3 on row 1, so only the two rows asked for last are intact. A
        // converter that went back further would read the wrong row and fail the comparison.
        std::uint8_t* at = scratch.data() + (row % 2) * w * 3;
        std::copy_n(rgb.data() + std::size_t(row) * w * 3, w * 3, at);
        return static_cast<const std::uint8_t*>(at);
      },
      PixelOrder::Rgb24, w, h, out);
  expect_same(out, reference_nv12(rgb, w, h), "row source");
  // Each row is asked for once and in rising order, including row 8, which has no partner for a
  // chroma block and adds luma only.
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// NV12 bytes split into the planes a decoder hands out: separate U and V
// planes (or interleaved pairs) with strides of their own and junk padding.
struct DecoderPlanes {
  Bytes y, u, v;
  // Points into the three vectors above. Moving the struct keeps their buffers and the pointers
  // valid; a copy would still point into the original's buffers.
  Yuv420Planes view;
};

DecoderPlanes split_planes(const Bytes& nv12, std::uint32_t w, std::uint32_t h, bool interleaved,
                           std::uint32_t seed) {
  DecoderPlanes p;
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Luma and chroma strides are both wider than their rows and differ from each other, so code
  // that assumes tight rows or shares one stride picks up the random padding.
  const std::size_t ys = w + 13, cs = (interleaved ? 2 * cw : cw) + 7;
  p.y = random_bytes(ys * h, seed);
  p.u = random_bytes(cs * ch, seed + 1);
  p.v = random_bytes(cs * ch, seed + 2);
  for (std::size_t i = 0; i < h; ++i) std::copy_n(&nv12[i * w], w, &p.y[i * ys]);
  // Copies full U V pairs only; for an odd width or height the last chroma column or row would
  // keep its random bytes. Callers therefore pass even sizes.
  for (std::size_t l = 0; l < h / 2; ++l)
    for (std::size_t c = 0; c < w / 2; ++c) {
      const std::uint8_t u = nv12[std::size_t(w) * h + l * w + 2 * c],
                         v = nv12[std::size_t(w) * h + l * w + 2 * c + 1];
      if (interleaved) {
        p.u[l * cs + 2 * c] = u;
        p.u[l * cs + 2 * c + 1] = v;
      } else {
        p.u[l * cs + c] = u;
        p.v[l * cs + c] = v;
      }
    }
  // Interleaved chroma lives entirely in the u plane, so the V pointer is null there and the
  // conversion must accept that.
  p.view = {p.y.data(), ys, p.u.data(), cs, interleaved ? nullptr : p.v.data(), cs, interleaved};
  return p;
}

TEST(Yuv420ToRgba, PlanarAndInterleavedPlanesMatchTheNv12Formula) {
  std::uint32_t seed = 1300;
  for (bool interleaved : {false, true})
    for (std::uint32_t w : {2u, 16u, 18u, 32u, 34u, 64u, 66u, 1920u})
      for (std::uint32_t h : {2u, 4u, 6u}) {
        const Bytes nv12 = random_bytes(std::size_t(w) * h * 3 / 2, seed++);
        DecoderPlanes planes = split_planes(nv12, w, h, interleaved, seed++);
        Bytes out = {9};
        ASSERT_TRUE(yuv420_to_rgba(planes.view, w, h, out));
        expect_same(
            out, reference_rgba(nv12, w, h, w, h),
            (interleaved ? "NV12 planes " : "I420 planes ") + std::to_string(w) + "x" + std::to_string(h));
        if (HasFatalFailure()) return;
      }
}

// A large picture is converted in bands side by side: band edges, an odd
// last row and odd widths give the formula's pixels all the same.
TEST(Yuv420ToRgba, LargePicturesConvertedInBandsMatchTheNv12Formula) {
  std::uint32_t seed = 1500;
  for (bool interleaved : {false, true})
    for (auto [w, h] : {std::pair{1920u, 1080u}, {1366u, 768u}, {642u, 514u}, {130u, 1001u}}) {
      // Rounds the height up to even, 1001 to 1002 while 1080 stays, so the last picture row has a
      // complete chroma row behind it.
      const std::uint32_t even = (h + 1) & ~1u;
      const Bytes nv12 = random_bytes(std::size_t(w) * even * 3 / 2, seed++);
      DecoderPlanes planes = split_planes(nv12, w, even, interleaved, seed++);
      Bytes out;
      ASSERT_TRUE(yuv420_to_rgba(planes.view, w, h, out));
      Bytes expected = reference_rgba(nv12, w, even, w, even);
      // Cuts off the extra row that an odd height was given. Row 1000 of the 1001 still takes its
      // chroma from chroma row 500.
      expected.resize(std::size_t(w) * h * 4);
      expect_same(out, expected, std::to_string(w) + "x" + std::to_string(h));
      if (HasFatalFailure()) return;
    }
}

TEST(Yuv420ToRgba, MissingPlaneIsRefused) {
  const Bytes y(64, 16), u(16, 128);
  Bytes out = {1, 2, 3};
  // A null V plane is valid only with interleaved chroma. Here the flag is false, so the call must
  // return false and leave the output as it was.
  EXPECT_FALSE(yuv420_to_rgba({y.data(), 8, u.data(), 4, nullptr, 4, false}, 8, 8, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(Nv12ToRgba, KnownColours) {
  struct Case {
    std::uint8_t y, u, v;
    std::uint8_t r, g, b;
  };
  // Luma outside 16 to 235 saturates. For {0, 0, 0} only green survives: -4640 + 208 * 128 + 100 *
  // 128 = 34784, shifted by 8 is 135, while red and blue fall below 0.
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},        {235, 128, 128, 255, 255, 255}, {0, 128, 128, 0, 0, 0},
      {255, 128, 128, 255, 255, 255}, {82, 90, 240, 255, 1, 0},       {41, 240, 110, 0, 0, 255},
      {255, 255, 255, 255, 125, 255}, {0, 0, 0, 0, 135, 0},
  };
  for (const auto& c : cases) {
    // 18 x 2 so the fast path (16 pixels) and the scalar tail both see it.
    Bytes nv12(18 * 2, c.y);
    for (int i = 0; i < 9; ++i) nv12.insert(nv12.end(), {c.u, c.v});
    Bytes out;
    ASSERT_TRUE(nv12_to_rgba(nv12, 18, 2, 18, 2, out));
    ASSERT_EQ(out.size(), 18u * 2 * 4);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      EXPECT_EQ(out[i], c.r) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(out[i + 1], c.g) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(out[i + 2], c.b) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(out[i + 3], 255);
    }
  }
}

// Luma equals the row number, and the 256 chroma pairs of a row run through all U values, so each
// V picture holds each pairing of Y and U.
TEST(Nv12ToRgba, EveryLumaAndChromaCombination) {
  // One picture per V: luma by row, U by chroma pair.
  const std::uint32_t w = 512, h = 256;
  Bytes nv12(std::size_t(w) * h * 3 / 2);
  Bytes out;
  for (int v = 0; v < 256; ++v) {
    for (std::uint32_t i = 0; i < h; ++i)
      for (std::uint32_t j = 0; j < w; ++j) nv12[i * w + j] = std::uint8_t(i);
    for (std::uint32_t l = 0; l < h / 2; ++l)
      for (std::uint32_t c = 0; c < w / 2; ++c) {
        nv12[w * h + l * w + 2 * c] = std::uint8_t(c);
        nv12[w * h + l * w + 2 * c + 1] = std::uint8_t(v);
      }
    ASSERT_TRUE(nv12_to_rgba(nv12, w, h, w, h, out));
    expect_same(out, reference_rgba(nv12, w, h, w, h), "V " + std::to_string(v));
    if (HasFatalFailure()) return;
  }
}

TEST(Nv12ToRgba, StridesAndPaddedPlanes) {
  struct Case {
    std::uint32_t w, h;
    std::size_t stride, plane_rows;
  };
  const Case cases[] = {
      {1000, 4, 1024, 0}, {1000, 1080, 1024, 1088}, {17, 3, 17, 3}, {17, 5, 32, 8}, {1, 1, 1, 0},
      {3, 2, 3, 2},       {2, 1, 64, 16},           {33, 7, 40, 7}, {48, 2, 48, 0}, {1366, 3, 1376, 4}};
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    const std::size_t rows = std::max<std::size_t>(c.h, c.plane_rows);
    // Random bytes everywhere, padding included: the padding must not show.
    const Bytes in = random_bytes(c.stride * (rows + c.h - c.h / 2) + (c.w % 2 ? 1 : 0), seed++);
    Bytes out = {7};
    ASSERT_TRUE(nv12_to_rgba(in, c.w, c.h, c.stride, c.plane_rows, out)) << c.w << "x" << c.h;
    expect_same(out, reference_rgba(in, c.w, c.h, c.stride, c.plane_rows),
                std::to_string(c.w) + "x" + std::to_string(c.h) + " stride " + std::to_string(c.stride));
  }
}

TEST(Colour, EverySmallShapeReadsOnlyItsInput) {
  // Inputs of exactly the smallest accepted size, so a read past the end
  // shows under the address sanitizer; widths cover every mix of the 32-,
  // 16-pixel and per-pixel steps.
  std::uint32_t seed = 500;
  for (std::uint32_t w = 1; w <= 70; ++w)
    for (std::uint32_t h = 1; h <= 5; ++h) {
      const Bytes rgb = random_bytes(std::size_t(w) * h * 3, seed++);
      Bytes nv12;
      rgb_to_nv12(rgb, w, h, nv12);
      expect_same(nv12, reference_nv12(rgb, w, h), "to NV12 " + std::to_string(w) + "x" + std::to_string(h));
      for (std::size_t stride : {std::size_t(w), std::size_t(w) + 3})
        for (std::size_t plane_rows : {std::size_t(0), std::size_t(h) + 2}) {
          const std::size_t rows = std::max<std::size_t>(h, plane_rows);
          std::size_t size = stride * (rows + h - h / 2);
          // Only tight rows need the extra byte. With a stride of w + 3 the V of the last odd
          // column falls into the row's padding.
          if (w % 2 != 0 && stride == w) ++size;
          const Bytes in = random_bytes(size, seed++);
          Bytes out;
          ASSERT_TRUE(nv12_to_rgba(in, w, h, stride, plane_rows, out)) << w << "x" << h;
          expect_same(out, reference_rgba(in, w, h, stride, plane_rows),
                      "to RGBA " + std::to_string(w) + "x" + std::to_string(h));
          if (HasFatalFailure()) return;
        }
    }
}

TEST(Nv12ToRgba, ChromaFromPaddedPlaneRow) {
  // 1000 x 1080 decoded into 1024-byte rows with the luma plane padded to
  // 1088 rows: chroma comes from row 1088, rows 1080..1087 are ignored.
  const std::uint32_t w = 1000, h = 1080;
  const std::size_t stride = 1024, plane_rows = 1088;
  Bytes in(stride * (plane_rows + h / 2), 0);
  for (std::size_t i = 0; i < h; ++i) std::fill_n(&in[i * stride], w, 16);
  // Taking chroma from row 1080 would read 0xEE for U and V and turn the first pixel into red 176
  // and blue 222 instead of 179 and 0.
  std::fill_n(&in[h * stride], (plane_rows - h) * stride, 0xEE);  // padding rows of luma
  for (std::size_t l = 0; l < h / 2; ++l)
    for (std::size_t c = 0; c < w; c += 2) {
      in[(plane_rows + l) * stride + c] = 128;
      in[(plane_rows + l) * stride + c + 1] = 240;  // V: red-ish tint on black
    }
  Bytes out;
  ASSERT_TRUE(nv12_to_rgba(in, w, h, stride, plane_rows, out));
  // The last pixel depends on the last chroma row, 1088 + 539, so it also catches an offset that
  // drifts down the picture.
  const std::uint8_t* last = &out[(std::size_t(h) * w - 1) * 4];
  EXPECT_EQ(last[0], 179);  // (298 * 16 - 4640 + 409 * 112) >> 8
  EXPECT_EQ(last[1], 0);
  EXPECT_EQ(last[2], 0);
  EXPECT_EQ(out[0], 179);
}

TEST(Nv12ToRgba, RejectsInputThatCannotHoldThePicture) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::size_t stride, plane_rows, bytes;
    bool ok;
  };
  // Four rows of this stride are 2 to the power of 64, which wraps to 0 in a 64-bit std::size_t.
  // The size check must not rely on the plain product.
  const std::size_t huge = std::size_t(1) << 62;
  const Case cases[] = {
      {"exact size", 16, 4, 16, 4, 16 * 6, true},
      {"one byte short", 16, 4, 16, 4, 16 * 6 - 1, false},
      {"stride below width", 16, 4, 15, 4, 1000, false},
      {"padded plane rows counted", 16, 4, 16, 8, 16 * 8 + 16 * 2 - 1, false},
      {"odd height needs a chroma row", 16, 3, 16, 3, 16 * 4 + 16 - 1, false},
      {"odd width reads one V byte past the last row", 3, 2, 3, 2, 9, false},
      {"odd width with that byte present", 3, 2, 3, 2, 10, true},
      {"size product overflows", 16, 4, huge, 4, 4096, false},
      {"empty picture", 0, 0, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    const Bytes in(c.bytes, 100);
    // The old bytes show which path was taken: a refusal keeps them, while success replaces them,
    // even for the empty picture, whose result has size 0.
    Bytes out = {1, 2, 3};
    EXPECT_EQ(nv12_to_rgba(in, c.w, c.h, c.stride, c.plane_rows, out), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(out.size(), std::size_t(c.w) * c.h * 4) << c.what;
    } else {
      EXPECT_EQ(out, (Bytes{1, 2, 3})) << c.what << ": out must stay untouched";
    }
  }
}

}  // namespace
}  // namespace ze
