#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "host/encoder.h"
#include "picture/h264.h"
#include "picture/jpegstripes.h"
#include "picture/sidebyside.h"

namespace ze {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- JPEG stream inspection ----

struct Segment {
  std::uint8_t marker;
  Bytes body;  // without marker and length
};

// The marker segments before the entropy-coded data (up to and with SOS).
std::vector<Segment> header_segments(const Bytes& jpeg) {
  std::vector<Segment> out;
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return out;
  out.push_back({0xD8, {}});
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t len = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (len < 2 || at + 2 + len > jpeg.size()) break;
    out.push_back({marker, Bytes(jpeg.begin() + at + 4, jpeg.begin() + at + 2 + len)});
    if (marker == 0xDA) break;
    at += 2 + len;
  }
  return out;
}

constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Quantisation tables by id, in natural order.
std::map<int, std::vector<int>> quant_tables(const Bytes& jpeg) {
  std::map<int, std::vector<int>> tables;
  for (const Segment& s : header_segments(jpeg)) {
    if (s.marker != 0xDB) continue;
    for (std::size_t at = 0; at + 65 <= s.body.size(); at += 65) {
      EXPECT_EQ(s.body[at] >> 4, 0) << "8-bit table precision";
      std::vector<int> t(64);
      for (int k = 0; k < 64; ++k) t[kZigzag[k]] = s.body[at + 1 + k];
      tables[s.body[at] & 15] = t;
    }
  }
  return tables;
}

// Table K.1 (luminance) and K.2 (chrominance), natural order.
const std::vector<int> kLuma = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const std::vector<int> kChroma = [] {
  std::vector<int> t(64, 99);
  const int top[4][4] = {{17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t[r * 8 + c] = top[r][c];
  return t;
}();

std::vector<int> scaled(const std::vector<int>& base, int scale) {
  std::vector<int> t;
  for (int b : base) t.push_back(std::clamp((b * scale + 50) / 100, 1, 255));
  return t;
}

// ---- pictures ----

// A small desktop-like picture: flat background, a gradient bar, dark strokes.
Bytes desktop_picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 0) {
  Bytes rgb(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
      if (y < h / 8) {
        p[0] = std::uint8_t(x * 255 / std::max(w, 1u));
        p[1] = 90;
        p[2] = std::uint8_t(200 - y % 64);
      } else if ((x / 7 + y / 13 + seed) % 5 == 0 && x % 7 < 2) {
        p[0] = p[1] = p[2] = 20;  // glyph-like vertical strokes
      } else {
        p[0] = 236, p[1] = 238, p[2] = 240;
      }
    }
  return rgb;
}

void set_pixel(Bytes& rgb, std::uint32_t w, std::uint32_t x, std::uint32_t y, std::uint8_t v = 1) {
  std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
  p[0] ^= v;
}

std::optional<Bytes> decode_rgb(const Bytes& jpeg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  std::optional<Bytes> out;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0) {
    Bytes rgb(std::size_t(w) * h * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0)
      out = std::move(rgb);
  }
  tjDestroy(tj);
  return out;
}

double mean_abs_error(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(std::max<std::size_t>(a.size(), 1));
}

// ---- encode_jpeg_frame ----

TEST(JpegFrame, QuantisationTablesFollowTheQualityRule) {
  struct Case {
    int quality;
    int scale;
  };
  const Case cases[] = {{48, 104}, {55, 90}, {68, 64}, {78, 44},  {50, 100}, {1, 5000},
                        {0, 5000}, {100, 0}, {150, 0}, {25, 200}, {99, 2}};
  const Bytes rgb = desktop_picture(40, 24);
  for (const auto& c : cases) {
    const auto jpeg = encode_jpeg_frame(rgb, 40, 24, std::uint8_t(std::min(c.quality, 255)));
    ASSERT_TRUE(jpeg) << c.quality;
    const auto tables = quant_tables(*jpeg);
    ASSERT_EQ(tables.size(), 2u) << c.quality;
    EXPECT_EQ(tables.at(0), scaled(kLuma, c.scale)) << "luminance, quality " << c.quality;
    EXPECT_EQ(tables.at(1), scaled(kChroma, c.scale)) << "chrominance, quality " << c.quality;
  }
}

TEST(JpegFrame, BaselineJfifFullChromaStandardHuffman) {
  const Bytes rgb = desktop_picture(70, 33);
  const auto jpeg = encode_jpeg_frame(rgb, 70, 33, 68);
  ASSERT_TRUE(jpeg);
  std::vector<std::uint8_t> markers;
  const Segment* sof = nullptr;
  std::vector<const Segment*> dht;
  const auto segments = header_segments(*jpeg);
  for (const Segment& s : segments) {
    markers.push_back(s.marker);
    if (s.marker == 0xC0) sof = &s;
    if (s.marker == 0xC4) dht.push_back(&s);
  }
  ASSERT_GE(markers.size(), 3u);
  EXPECT_EQ(markers[1], 0xE0) << "JFIF APP0 right after SOI";
  EXPECT_EQ(Bytes(segments[1].body.begin(), segments[1].body.begin() + 5), (Bytes{'J', 'F', 'I', 'F', 0}));
  for (std::uint8_t m : markers) EXPECT_FALSE(m >= 0xC1 && m <= 0xCF && m != 0xC4) << "non-baseline frame";
  ASSERT_NE(sof, nullptr);
  // precision 8, height, width, 3 components: id, sampling 1x1, table 0/1/1.
  EXPECT_EQ(sof->body, (Bytes{8, 0, 33, 0, 70, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
  // The standard DC luminance table (K.3): code lengths and symbols 0..11.
  Bytes all_dht;
  for (const Segment* s : dht) all_dht.insert(all_dht.end(), s->body.begin(), s->body.end());
  const Bytes dc_luma = {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0,  0, 0,
                         0,    0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const Bytes ac_luma_counts = {0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  EXPECT_NE(std::search(all_dht.begin(), all_dht.end(), dc_luma.begin(), dc_luma.end()), all_dht.end());
  EXPECT_NE(std::search(all_dht.begin(), all_dht.end(), ac_luma_counts.begin(), ac_luma_counts.end()),
            all_dht.end());

  int w = 0, h = 0;
  const auto back = decode_rgb(*jpeg, w, h);
  ASSERT_TRUE(back);
  EXPECT_EQ(w, 70);
  EXPECT_EQ(h, 33);
  EXPECT_LT(mean_abs_error(*back, rgb), 6.0);
}

TEST(JpegFrame, LargePictureIsCodedInStripesThatDecodeAsEachCodedAlone) {
  const std::uint32_t w = 1366, h = 767;
  const Bytes rgb = desktop_picture(w, h);
  const auto jpeg = encode_jpeg_frame(rgb, w, h, 68);
  ASSERT_TRUE(jpeg);
  if (jpeg_stripe_rows(w, h, picture_cores()) == 0) GTEST_SKIP() << "one core: coded whole";
  const auto stripes = split_jpeg_stripes(*jpeg);
  ASSERT_TRUE(stripes) << "one restart interval per stripe";
  int dw = 0, dh = 0;
  const auto whole = decode_rgb(*jpeg, dw, dh);
  ASSERT_TRUE(whole);
  for (const JpegStripe& s : *stripes) {
    SCOPED_TRACE(s.first_row);
    const std::size_t from = std::size_t(s.first_row) * w * 3;
    const std::size_t bytes = std::size_t(s.rows) * w * 3;
    const auto alone = encode_jpeg_frame(std::span(rgb).subspan(from, bytes), w, s.rows, 68);
    ASSERT_TRUE(alone);
    int sw = 0, sh = 0;
    const auto rows = decode_rgb(*alone, sw, sh);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(std::equal(rows->begin(), rows->end(), whole->begin() + std::ptrdiff_t(from)));
  }
}

TEST(JpegFrame, RefusesPicturesItCannotEncode) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
  };
  const Case cases[] = {
      {0, 16, 48}, {16, 0, 48}, {65536, 1, 65536 * 3}, {1, 65536, 65536 * 3}, {16, 16, 16 * 16 * 3 - 1}};
  for (const auto& c : cases)
    EXPECT_FALSE(encode_jpeg_frame(Bytes(c.bytes, 7), c.w, c.h, 68))
        << c.w << "x" << c.h << " from " << c.bytes;
  EXPECT_TRUE(encode_jpeg_frame(Bytes(3, 7), 1, 1, 68)) << "the smallest picture";
}

// ---- bgra_to_rgb_scaled ----

TEST(Scaler, BoxAverages) {
  struct Case {
    const char* what;
    std::uint32_t sw, sh, tw, th;
    Bytes src;
    bool swap;
    Bytes want;
  };
  const Case cases[] = {
      {"3x1 to 2x1: pixel 0, then the mean of 1 and 2",
       3,
       1,
       2,
       1,
       {10, 20, 30, 0, 100, 0, 9, 0, 201, 2, 10, 0},
       false,
       {10, 20, 30, 150, 1, 9}},
      {"swapped order", 1, 1, 1, 1, {1, 2, 3, 4}, true, {3, 2, 1}},
      {"2x2 to 1x1 truncates",
       2,
       2,
       1,
       1,
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       false,
       {0, 0, 0}},
      {"1x1 to 2x2 repeats", 1, 1, 2, 2, {5, 6, 7, 8}, false, {5, 6, 7, 5, 6, 7, 5, 6, 7, 5, 6, 7}},
      {"same size copies what the source holds", 2, 1, 2, 1, {1, 2, 3, 4, 5, 6}, false, {1, 2, 3, 0, 0, 0}},
      {"zero source size gives black", 0, 1, 2, 1, {}, false, {0, 0, 0, 0, 0, 0}},
      {"zero target size gives nothing", 2, 2, 0, 2, Bytes(16, 9), false, {}},
      {"a source row not wholly present counts as missing",
       1,
       2,
       1,
       1,
       {10, 10, 10, 0, 200, 200},
       false,
       {10, 10, 10}},
      {"no source row at all stays black", 2, 2, 1, 1, {1, 2, 3}, false, {0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bgra_to_rgb_scaled(c.src, c.sw, c.sh, c.tw, c.th, c.swap), c.want) << c.what;
}

TEST(Scaler, SameSizeCopiesEveryPixelTheSourceHolds) {
  const std::uint32_t w = 37, h = 3;  // 111 pixels: whole groups of 16 and a tail
  Bytes src(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::uint8_t(i * 7 + 3);
  for (bool swap : {false, true})
    for (std::size_t pixels : {std::size_t(111), std::size_t(100), std::size_t(15), std::size_t(0)}) {
      const std::span<const std::uint8_t> part(src.data(), pixels * 4 + (pixels < 111 ? 2 : 0));
      const Bytes out = bgra_to_rgb_scaled(part, w, h, w, h, swap);
      Bytes want(std::size_t(w) * h * 3, 0);
      for (std::size_t i = 0; i < pixels; ++i) {
        want[i * 3] = src[i * 4 + (swap ? 2 : 0)];
        want[i * 3 + 1] = src[i * 4 + 1];
        want[i * 3 + 2] = src[i * 4 + (swap ? 0 : 2)];
      }
      EXPECT_EQ(out, want) << "swap " << swap << ", " << pixels << " pixels";
    }
}

TEST(Scaler, LargeBoxesAverageExactly) {
  // One box of n pixels; near-white sums are where a rounded reciprocal
  // would be off by one.
  for (std::uint32_t n : {3u, 7u, 640u, 4095u, 4096u, 6001u}) {
    for (std::uint32_t dark : {0u, 1u, 2u}) {
      Bytes src(std::size_t(n) * 4, 255);
      for (std::uint32_t i = 0; i < dark; ++i) src[std::size_t(i) * 4] = 254;
      const std::uint32_t want = (255 * n - dark) / n;
      const Bytes out = bgra_to_rgb_scaled(src, n, 1, 1, 1, false);
      EXPECT_EQ(out, (Bytes{std::uint8_t(want), 255, 255})) << n << " pixels, " << dark << " darker";
    }
  }
}

TEST(Scaler, ThreeHalvesDownscaleUsesBoxesOfOneOrTwo) {
  // 2880 x 1800 to 1920 x 1200: x0 = floor(1.5 x), boxes alternate 1 and 2
  // pixels wide (and high). Each source pixel's red is its x, green its y.
  const std::uint32_t sw = 2880, sh = 1800, tw = 1920, th = 1200;
  Bytes src(std::size_t(sw) * sh * 4);
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < sw; ++x) {
      std::uint8_t* p = &src[(std::size_t(y) * sw + x) * 4];
      p[0] = std::uint8_t(x % 251);
      p[1] = std::uint8_t(y % 241);
      p[2] = std::uint8_t((x + y) % 239);
    }
  const Bytes out = bgra_to_rgb_scaled(src, sw, sh, tw, th, false);
  ASSERT_EQ(out.size(), std::size_t(tw) * th * 3);
  for (std::uint32_t y : {0u, 1u, 2u, 3u, 599u, 1199u})
    for (std::uint32_t x : {0u, 1u, 2u, 3u, 1000u, 1919u}) {
      const std::uint32_t x0 = x * 3 / 2, x1 = (x + 1) * 3 / 2, y0 = y * 3 / 2, y1 = (y + 1) * 3 / 2;
      ASSERT_EQ(x1 - x0, x % 2 == 0 ? 1u : 2u);
      std::uint32_t sum[3] = {0, 0, 0}, n = 0;
      for (std::uint32_t sy = y0; sy < y1; ++sy)
        for (std::uint32_t sx = x0; sx < x1; ++sx, ++n)
          for (int ch = 0; ch < 3; ++ch) sum[ch] += src[(std::size_t(sy) * sw + sx) * 4 + ch];
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(out[(std::size_t(y) * tw + x) * 3 + ch], sum[ch] / n) << x << "," << y << " channel " << ch;
    }
}

// Every target pixel of random pictures, swapped or not, whole or with the
// last two rows cut short (they count as missing), against the box averages
// written out plainly; the buffer variant must overwrite whatever its
// buffer held. Boxes of at most 2 x 2 (shrinking by up to half, or
// growing) take a path of their own, with a plain tail at the right edge.
TEST(Scaler, EveryPixelMatchesThePlainBoxAverage) {
  struct Size {
    std::uint32_t sw, sh, tw, th;
  };
  const Size sizes[] = {{37, 11, 25, 8}, {64, 48, 33, 30}, {96, 54, 64, 36}, {40, 30, 39, 29},
                        {50, 20, 17, 6}, {21, 7, 5, 2},    {9, 9, 20, 13},   {130, 3, 128, 2},
                        {7, 5, 7, 5},    {300, 4, 200, 3}, {150, 9, 100, 6}, {31, 17, 30, 16},
                        {100, 5, 64, 4}, {64, 4, 100, 7},  {97, 13, 49, 7},  {11, 3, 8, 2},
                        {6, 4, 4, 3},    {5, 2, 4, 2}};
  std::uint32_t seed = 1;
  for (const Size& z : sizes)
    for (bool swap : {false, true})
      for (bool cut : {false, true}) {
        // At the same size the pixels of a row cut short are still copied
        // (a case of its own above).
        if (cut && z.sw == z.tw && z.sh == z.th) continue;
        Bytes src(std::size_t(z.sw) * z.sh * 4);
        for (auto& b : src) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        const std::uint32_t whole_rows = cut ? z.sh - 2 : z.sh;
        if (cut) src.resize(src.size() - std::size_t(z.sw) * 4 - 5);
        Bytes want(std::size_t(z.tw) * z.th * 3);
        for (std::uint32_t y = 0; y < z.th; ++y)
          for (std::uint32_t x = 0; x < z.tw; ++x) {
            const std::uint32_t x0 = std::uint32_t(std::uint64_t(x) * z.sw / z.tw);
            const std::uint32_t x1 =
                std::min(std::max(x0 + 1, std::uint32_t(std::uint64_t(x + 1) * z.sw / z.tw)), z.sw);
            const std::uint32_t y0 = std::uint32_t(std::uint64_t(y) * z.sh / z.th);
            const std::uint32_t y1 = std::min(
                {std::max(y0 + 1, std::uint32_t(std::uint64_t(y + 1) * z.sh / z.th)), z.sh, whole_rows});
            std::uint32_t sum[3] = {0, 0, 0}, n = 0;
            for (std::uint32_t sy = y0; sy < y1; ++sy)
              for (std::uint32_t sx = x0; sx < x1; ++sx, ++n)
                for (int ch = 0; ch < 3; ++ch) sum[ch] += src[(std::size_t(sy) * z.sw + sx) * 4 + ch];
            for (int ch = 0; ch < 3; ++ch)
              want[(std::size_t(y) * z.tw + x) * 3 + (swap ? 2 - ch : ch)] =
                  n ? std::uint8_t(sum[ch] / n) : 0;
          }
        const std::string what = std::to_string(z.sw) + "x" + std::to_string(z.sh) + " to " +
                                 std::to_string(z.tw) + "x" + std::to_string(z.th) +
                                 (swap ? " swapped" : "") + (cut ? " cut short" : "");
        EXPECT_EQ(bgra_to_rgb_scaled(src, z.sw, z.sh, z.tw, z.th, swap), want) << what;
        Bytes reused(want.size() + 5, 0xEE);
        bgra_to_rgb_scaled(src, z.sw, z.sh, z.tw, z.th, swap, reused);
        EXPECT_EQ(reused, want) << what << " into a used buffer";
      }
}

// ---- bgra_to_nv12_scaled ----

// The one-pass NV12 against the two steps it replaces (scale to RGB24, then
// convert): same sizes, downscales, upscales, odd shapes, a short source and
// zero sizes, into a buffer holding something else.
TEST(ScaledNv12, MatchesScalingThenConverting) {
  struct Size {
    std::uint32_t sw, sh, tw, th;
  };
  const Size sizes[] = {{1, 1, 1, 1},   {2, 2, 2, 2},    {3, 3, 3, 3},     {33, 5, 33, 5},   {67, 4, 67, 4},
                        {64, 7, 64, 7}, {37, 11, 25, 8}, {96, 54, 64, 36}, {40, 30, 39, 29}, {9, 9, 20, 13},
                        {5, 1, 5, 1},   {1, 6, 1, 6},    {130, 3, 128, 2}, {3, 3, 1, 1},     {0, 4, 4, 4},
                        {4, 4, 0, 4},   {4, 4, 4, 0}};
  std::uint32_t seed = 7;
  for (const Size& z : sizes)
    for (bool swap : {false, true})
      for (std::size_t missing : {std::size_t(0), std::size_t(5)}) {
        Bytes src(std::size_t(z.sw) * z.sh * 4);
        for (auto& b : src) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        src.resize(src.size() - std::min(missing, src.size()));
        Bytes want;
        rgb_to_nv12(bgra_to_rgb_scaled(src, z.sw, z.sh, z.tw, z.th, swap), z.tw, z.th, want);
        Bytes got(want.size() + 9, 0xEE);
        bgra_to_nv12_scaled(src, z.sw, z.sh, z.tw, z.th, swap, got);
        EXPECT_EQ(got, want) << z.sw << "x" << z.sh << " to " << z.tw << "x" << z.th
                             << (swap ? " swapped" : "") << (missing ? " short source" : "");
      }
}

// A region of a larger picture against the same region cut out on its own
// and scaled: rows that lie a whole picture row apart, boxes of 2 x 2 and
// larger, upscales, regions at the edges, regions sticking out, a source
// cut short inside the region.
TEST(ScaledNv12, RegionMatchesTheCutOutRegion) {
  struct Case {
    std::uint32_t sw, sh;
    PixelRegion region;
    std::uint32_t tw, th;
    std::size_t missing;
  } cases[] = {
      {64, 48, {0, 0, 64, 48}, 64, 48, 0},  {64, 48, {8, 6, 32, 24}, 16, 12, 0}, {64, 48, {8, 6, 32, 24}, 32, 24, 0},
      {64, 48, {1, 3, 40, 30}, 20, 15, 0},  {64, 48, {32, 24, 32, 24}, 64, 48, 0}, {64, 48, {62, 46, 2, 2}, 8, 4, 0},
      {64, 48, {50, 40, 30, 30}, 14, 8, 0}, {96, 60, {0, 7, 96, 46}, 40, 18, 0},  {64, 48, {8, 6, 40, 40}, 20, 20, 900},
      {64, 48, {70, 0, 8, 8}, 4, 4, 0},     {64, 48, {3, 5, 20, 20}, 30, 30, 0},  {64, 48, {0, 0, 7, 9}, 64, 41, 0},
  };
  std::uint32_t seed = 11;
  for (const Case& c : cases)
    for (bool swap : {false, true}) {
      Bytes src(std::size_t(c.sw) * c.sh * 4);
      for (auto& b : src) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
      src.resize(src.size() - c.missing);
      // The region on its own, clipped to the picture, rows that are missing left out.
      const std::uint32_t left = std::min(c.region.left, c.sw), top = std::min(c.region.top, c.sh);
      const std::uint32_t w = std::min(c.region.width, c.sw - left), h = std::min(c.region.height, c.sh - top);
      Bytes cut;
      for (std::uint32_t y = top; y < top + h; ++y) {
        const std::size_t from = (std::size_t(y) * c.sw + left) * 4;
        if (from + std::size_t(w) * 4 > src.size()) break;
        cut.insert(cut.end(), src.begin() + std::ptrdiff_t(from), src.begin() + std::ptrdiff_t(from + w * 4));
      }
      Bytes want;
      rgb_to_nv12(bgra_to_rgb_scaled(cut, w, h, c.tw, c.th, swap), c.tw, c.th, want);
      Bytes got(3, 0xEE);
      region_to_nv12(src, c.sw, c.sh, c.region, c.tw, c.th, swap, got);
      EXPECT_EQ(got, want) << c.sw << "x" << c.sh << " region " << c.region.left << "," << c.region.top << " "
                           << c.region.width << "x" << c.region.height << " to " << c.tw << "x" << c.th
                           << (swap ? " swapped" : "");
    }
}

// ---- DeltaState ----

struct TileBox {
  std::uint32_t x, y, w, h;
  bool operator==(const TileBox&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TileBox& t) {
  return os << "{" << t.x << "," << t.y << " " << t.w << "x" << t.h << "}";
}

std::vector<TileBox> boxes(const msg::DeltaFrame& d) {
  std::vector<TileBox> out;
  for (const auto& t : d.tiles) out.push_back({t.x, t.y, t.width, t.height});
  return out;
}

DeltaState primed_state(const Bytes& picture, std::uint32_t w, std::uint32_t h) {
  DeltaState state;
  state.full_quality = 68;
  state.tile_quality = 78;
  auto first = encode_delta_frame(state, picture, w, h);
  EXPECT_TRUE(first && first->full);
  return state;
}

TEST(Delta, FirstPictureIsFullAndBecomesReference) {
  const Bytes pic = desktop_picture(320, 200);
  DeltaState state;
  state.full_quality = 48;
  const auto frame = encode_delta_frame(state, pic, 320, 200);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->full);
  EXPECT_EQ(frame->tile_count, 1u);
  EXPECT_EQ(frame->changed_fraction, 1.0f);
  const auto& jpeg = std::get<msg::JpegFrame>(frame->message);
  EXPECT_EQ(jpeg.width, 320u);
  EXPECT_EQ(jpeg.height, 200u);
  EXPECT_EQ(frame->byte_count, jpeg.jpeg.size());
  EXPECT_EQ(quant_tables(jpeg.jpeg).at(0), scaled(kLuma, 104)) << "full frames use the full-frame quality";
  EXPECT_EQ(state.reference, pic);
  EXPECT_EQ(state.width, 320u);
  EXPECT_EQ(state.height, 200u);

  EXPECT_FALSE(encode_delta_frame(state, pic, 320, 200)) << "an unchanged picture gives nothing";

  // An emptied reference (new qualities, key-frame request) sends it whole.
  clear_reference(state);
  state.full_quality = 68;
  const auto again = encode_delta_frame(state, pic, 320, 200);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->full);
  EXPECT_EQ(again->changed_fraction, 1.0f);
  EXPECT_EQ(quant_tables(std::get<msg::JpegFrame>(again->message).jpeg).at(0), scaled(kLuma, 64));

  // A size change sends a full frame again.
  const Bytes smaller = desktop_picture(256, 200);
  const auto resized = encode_delta_frame(state, smaller, 256, 200);
  ASSERT_TRUE(resized);
  EXPECT_TRUE(resized->full);
  EXPECT_EQ(resized->changed_fraction, 1.0f);
  EXPECT_EQ(state.width, 256u);
}

TEST(Delta, PictureThatCannotBeEncodedLeavesTheStateAlone) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::size_t bytes;
  };
  const Case cases[] = {{"zero width", 0, 100, 0},
                        {"too wide", 65536, 1, 65536 * 3},
                        {"shorter than its size", 200, 100, 200 * 100 * 3 - 1},
                        {"short, but as long as the reference", 201, 100, 200 * 100 * 3}};
  const Bytes first = desktop_picture(200, 100);
  for (const auto& c : cases) {
    DeltaState state = primed_state(first, 200, 100);
    EXPECT_FALSE(encode_delta_frame(state, Bytes(c.bytes, 1), c.w, c.h)) << c.what;
    EXPECT_FALSE(encode_full_frame(state, Bytes(c.bytes, 1), c.w, c.h)) << c.what;
    EXPECT_EQ(state.reference, first) << c.what;
    EXPECT_EQ(state.width, 200u) << c.what;
    EXPECT_EQ(state.height, 100u) << c.what;
  }
}

TEST(Delta, ChangedBlocksBecomeRectanglesInOrder) {
  struct Point {
    std::uint32_t x, y;
  };
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::vector<Point> changes;
    std::vector<TileBox> want;
  };
  const std::vector<Case> cases = {
      {"one pixel at 100,70", 1920, 1080, {{100, 70}}, {{64, 64, 64, 64}}},
      {"last column of a 1366-wide picture", 1366, 768, {{1365, 10}}, {{1344, 0, 22, 64}}},
      {"bottom-right corner of 1920x1080", 1920, 1080, {{1919, 1079}}, {{1856, 1024, 64, 56}}},
      {"two blocks above each other merge", 640, 480, {{70, 10}, {70, 100}}, {{64, 0, 64, 128}}},
      {"two blocks apart in one row stay two",
       640,
       480,
       {{10, 10}, {140, 10}},
       {{0, 0, 64, 64}, {128, 0, 64, 64}}},
      {"a run of two blocks", 640, 480, {{10, 10}, {70, 10}}, {{0, 0, 128, 64}}},
      {"ordered by the row in which a rectangle ends",
       640,
       480,
       {{10, 10}, {10, 70}, {200, 10}},
       {{192, 0, 64, 64}, {0, 0, 64, 128}}},
      {"a wider run below does not merge",
       640,
       480,
       {{10, 10}, {70, 10}, {10, 70}, {70, 70}, {140, 70}},
       {{0, 0, 128, 64}, {0, 64, 192, 64}}},
      {"same width but shifted does not merge",
       640,
       480,
       {{10, 10}, {70, 70}},
       {{0, 0, 64, 64}, {64, 64, 64, 64}}},
      {"right and bottom edge of a 200x100 picture", 200, 100, {{199, 99}}, {{192, 64, 8, 36}}},
      {"two rectangles end in the last row, left to right",
       640,
       130,
       {{10, 129}, {300, 129}},
       {{0, 128, 64, 2}, {256, 128, 64, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = desktop_picture(c.w, c.h);
    DeltaState state = primed_state(before, c.w, c.h);
    Bytes after = before;
    for (const Point& p : c.changes) set_pixel(after, c.w, p.x, p.y);
    const auto frame = encode_delta_frame(state, after, c.w, c.h);
    ASSERT_TRUE(frame);
    ASSERT_FALSE(frame->full);
    const auto& delta = std::get<msg::DeltaFrame>(frame->message);
    EXPECT_EQ(delta.width, c.w);
    EXPECT_EQ(delta.height, c.h);
    EXPECT_EQ(boxes(delta), c.want);
    std::uint64_t area = 0, bytes = 0;
    for (const auto& t : delta.tiles) {
      area += std::uint64_t(t.width) * t.height;
      bytes += t.jpeg.size();
      int w = 0, h = 0;
      ASSERT_TRUE(decode_rgb(t.jpeg, w, h));
      EXPECT_EQ(std::uint32_t(w), t.width);
      EXPECT_EQ(std::uint32_t(h), t.height);
    }
    EXPECT_EQ(frame->tile_count, delta.tiles.size());
    EXPECT_EQ(frame->byte_count, bytes);
    EXPECT_FLOAT_EQ(frame->changed_fraction, float(area) / float(std::uint64_t(c.w) * c.h));
    EXPECT_EQ(state.reference, after) << "the reference follows the sent picture";
    EXPECT_FALSE(encode_delta_frame(state, after, c.w, c.h)) << "nothing changed since";
  }
}

TEST(Delta, TilesUseTheTileQuality) {
  const Bytes before = desktop_picture(200, 100);
  DeltaState state = primed_state(before, 200, 100);
  state.tile_quality = 55;
  Bytes after = before;
  set_pixel(after, 200, 5, 5);
  const auto frame = encode_delta_frame(state, after, 200, 100);
  ASSERT_TRUE(frame);
  const auto& delta = std::get<msg::DeltaFrame>(frame->message);
  ASSERT_EQ(delta.tiles.size(), 1u);
  EXPECT_EQ(quant_tables(delta.tiles[0].jpeg).at(1), scaled(kChroma, 90));
}

TEST(Delta, TooMuchChangeSendsOneFullFrame) {
  const std::uint32_t w = 1920, h = 1080;  // 30 x 17 blocks
  const Bytes before = desktop_picture(w, h);
  struct Case {
    const char* what;
    int isolated_blocks;      // single blocks on every other column and row
    std::uint32_t full_rows;  // whole block rows changed from the top
    std::uint32_t extra;      // blocks changed in the row below those, from the left
    bool full;
  };
  const Case cases[] = {
      {"96 rectangles", 96, 0, 0, false},
      {"97 rectangles", 97, 0, 0, true},
      {"just above 60 % of the area", 0, 10, 4, true},   // 1,245,184 of 2,073,600 pixels
      {"just below 60 % of the area", 0, 10, 3, false},  // 1,241,088
      {"the whole picture", 0, 17, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeltaState state = primed_state(before, w, h);
    Bytes after = before;
    int placed = 0;
    for (std::uint32_t row = 0; row < 17 && placed < c.isolated_blocks; row += 2)
      for (std::uint32_t col = 0; col < 30 && placed < c.isolated_blocks; col += 2, ++placed)
        set_pixel(after, w, col * 64 + 3, row * 64 + 3);
    for (std::uint32_t row = 0; row < c.full_rows; ++row)
      for (std::uint32_t col = 0; col < 30; ++col)
        set_pixel(after, w, col * 64 + 5, std::min(row * 64 + 7, h - 1));
    for (std::uint32_t col = 0; col < c.extra; ++col)
      set_pixel(after, w, col * 64 + 5, c.full_rows * 64 + 60);
    const auto frame = encode_delta_frame(state, after, w, h);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->full, c.full);
    const std::uint64_t area = std::uint64_t(c.isolated_blocks) * 4096 +
                               std::min<std::uint64_t>(c.full_rows * 64, h) * 1920 +
                               std::uint64_t(c.extra) * 4096;
    EXPECT_FLOAT_EQ(frame->changed_fraction, float(area) / float(w * h))
        << "the measured share, even for a full frame";
    if (c.full) {
      EXPECT_TRUE(std::holds_alternative<msg::JpegFrame>(frame->message));
      EXPECT_EQ(frame->tile_count, 1u);
    } else {
      EXPECT_EQ(frame->tile_count, std::get<msg::DeltaFrame>(frame->message).tiles.size());
    }
    EXPECT_EQ(state.reference, after);
  }
}

TEST(Delta, DecodingTheStreamReproducesThePictures) {
  // A viewer's canvas follows the stream: full frames replace it, tiles are
  // pasted at their place. After every step it must match the host's picture
  // within JPEG error.
  const std::uint32_t w = 800, h = 600;
  DeltaState state;
  Bytes canvas;
  Bytes picture = desktop_picture(w, h);
  double worst = 0;
  for (std::uint32_t step = 0; step < 6; ++step) {
    if (step > 0) {
      // Move a "window" and type some "text" into a corner.
      for (std::uint32_t y = 100 + 20 * step; y < 260 + 20 * step; ++y)
        for (std::uint32_t x = 150 + 30 * step; x < 400 + 30 * step; ++x) {
          std::uint8_t* p = &picture[(std::size_t(y) * w + x) * 3];
          p[0] = 40, p[1] = std::uint8_t(60 + step * 20), p[2] = 180;
        }
      for (std::uint32_t x = 600; x < 600 + 12 * step; ++x)
        for (std::uint32_t y = 500; y < 512; ++y) set_pixel(picture, w, x, y, 200);
    }
    const auto frame = encode_delta_frame(state, picture, w, h);
    ASSERT_TRUE(frame) << "step " << step;
    if (const auto* full = std::get_if<msg::JpegFrame>(&frame->message)) {
      int dw = 0, dh = 0;
      auto rgb = decode_rgb(full->jpeg, dw, dh);
      ASSERT_TRUE(rgb);
      canvas = std::move(*rgb);
    } else {
      const auto& delta = std::get<msg::DeltaFrame>(frame->message);
      for (const auto& t : delta.tiles) {
        int tw = 0, th = 0;
        auto rgb = decode_rgb(t.jpeg, tw, th);
        ASSERT_TRUE(rgb);
        for (std::uint32_t y = 0; y < t.height; ++y)
          std::copy_n(&(*rgb)[std::size_t(y) * t.width * 3], t.width * 3,
                      &canvas[(std::size_t(t.y + y) * w + t.x) * 3]);
      }
    }
    const double mae = mean_abs_error(canvas, picture);
    worst = std::max(worst, mae);
    std::printf("step %u: %s, %llu tile(s), %llu bytes, mean absolute error %.3f\n", step,
                frame->full ? "full" : "delta", static_cast<unsigned long long>(frame->tile_count),
                static_cast<unsigned long long>(frame->byte_count), mae);
    EXPECT_LT(mae, 3.0) << "step " << step;
  }
  RecordProperty("worst_mean_abs_error", std::to_string(worst));
}

}  // namespace
}  // namespace ze
