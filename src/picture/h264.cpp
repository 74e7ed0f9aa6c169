#include "picture/h264.h"

#include <algorithm>
#include <array>

#include "picture/sidebyside.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define ZE_PIXELS_X86 1
#endif

namespace ze {
namespace {

// ---- The per-pixel formulas; every fast path must agree with these. ----

inline std::uint8_t luma(int r, int g, int b) {
  return std::uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

inline std::uint8_t chroma_u(int r, int g, int b) {
  return std::uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}

inline std::uint8_t chroma_v(int r, int g, int b) {
  return std::uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

inline std::uint8_t clamp_byte(int v) {
  return std::uint8_t(std::clamp(v, 0, 255));
}

// Where R, G and B sit within one source pixel of bpp bytes.
struct Layout {
  std::size_t bpp;
  std::size_t r, g, b;
};

constexpr Layout layout_of(PixelOrder order) {
  switch (order) {
    case PixelOrder::Rgba:
      return {4, 0, 1, 2};
    case PixelOrder::Bgra:
      return {4, 2, 1, 0};
    case PixelOrder::Rgb24:
      break;
  }
  return {3, 0, 1, 2};
}

void luma_row_scalar(const std::uint8_t* px, Layout l, std::uint8_t* y, std::size_t from, std::size_t to) {
  for (std::size_t x = from; x < to; ++x) {
    const std::uint8_t* p = px + l.bpp * x;
    y[x] = luma(p[l.r], p[l.g], p[l.b]);
  }
}

// Chroma pairs for blocks from / 2 .. to / 2 (from and to even) of the rows
// top and bottom, written at uv + 2c.
void chroma_row_scalar(const std::uint8_t* top, const std::uint8_t* bottom, Layout l, std::uint8_t* uv,
                       std::size_t from, std::size_t to) {
  for (std::size_t x = from; x + 1 < to; x += 2) {
    const std::uint8_t* a = top + l.bpp * x;
    const std::uint8_t* b = bottom + l.bpp * x;
    const std::size_t n = l.bpp;
    const int r = (a[l.r] + a[n + l.r] + b[l.r] + b[n + l.r]) >> 2;
    const int g = (a[l.g] + a[n + l.g] + b[l.g] + b[n + l.g]) >> 2;
    const int bl = (a[l.b] + a[n + l.b] + b[l.b] + b[n + l.b]) >> 2;
    uv[x] = chroma_u(r, g, bl);
    uv[x + 1] = chroma_v(r, g, bl);
  }
}

void rgba_row_scalar(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* out, std::size_t from,
                     std::size_t to) {
  for (std::size_t j = from; j < to; ++j) {
    const std::size_t c = j & ~std::size_t{1};
    const int e = 298 * y[j] - 4640;
    const int u = uv[c] - 128;
    const int v = uv[c + 1] - 128;
    std::uint8_t* p = out + 4 * j;
    p[0] = clamp_byte((e + 409 * v) >> 8);
    p[1] = clamp_byte((e - 208 * v - 100 * u) >> 8);
    p[2] = clamp_byte((e + 516 * u) >> 8);
    p[3] = 255;
  }
}

#ifdef ZE_PIXELS_X86

// pshufb masks that gather one channel of 16 packed RGB pixels out of the
// three 16-byte loads holding them.
struct ChannelMasks {
  alignas(16) std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3> m{};
};

constexpr ChannelMasks make_channel_masks() {
  ChannelMasks masks;
  for (int ch = 0; ch < 3; ++ch)
    for (int reg = 0; reg < 3; ++reg)
      for (int i = 0; i < 16; ++i) {
        const int src = 3 * i + ch;
        masks.m[ch][reg][i] = src / 16 == reg ? std::uint8_t(src % 16) : std::uint8_t(0x80);
      }
  return masks;
}

constexpr ChannelMasks kChannelMasks = make_channel_masks();

struct Planes16 {
  __m128i r, g, b;
};

__attribute__((target("ssse3"))) inline __m128i gather_channel(__m128i a, __m128i b, __m128i c, int ch) {
  const auto* m = &kChannelMasks.m[ch][0][0];
  const __m128i ma = _mm_load_si128(reinterpret_cast<const __m128i*>(m));
  const __m128i mb = _mm_load_si128(reinterpret_cast<const __m128i*>(m + 16));
  const __m128i mc = _mm_load_si128(reinterpret_cast<const __m128i*>(m + 32));
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ma), _mm_shuffle_epi8(b, mb)),
                      _mm_shuffle_epi8(c, mc));
}

__attribute__((target("ssse3"))) inline Planes16 load_rgb16(const std::uint8_t* p) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  return {gather_channel(a, b, c, 0), gather_channel(a, b, c, 1), gather_channel(a, b, c, 2)};
}

// pshufb mask that sorts one load of four 4-byte pixels by channel: the four
// R bytes, then G, then B, then the fourth byte.
template <PixelOrder O>
__attribute__((target("ssse3"))) inline __m128i group_mask() {
  constexpr Layout l = layout_of(O);
  constexpr auto at = [](std::size_t channel, int pixel) { return static_cast<char>(channel + 4 * pixel); };
  return _mm_setr_epi8(at(l.r, 0), at(l.r, 1), at(l.r, 2), at(l.r, 3), at(l.g, 0), at(l.g, 1), at(l.g, 2),
                       at(l.g, 3), at(l.b, 0), at(l.b, 1), at(l.b, 2), at(l.b, 3), 3, 7, 11, 15);
}

// Four sorted loads a, b, c, d (pixels 0..3, 4..7, 8..11, 12..15) to the
// channel planes of the 16 pixels: a 4 x 4 transpose of 32-bit groups.
template <PixelOrder O>
__attribute__((target("ssse3"))) inline Planes16 load_quad16(const std::uint8_t* p) {
  const __m128i m = group_mask<O>();
  const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m);
  const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), m);
  const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), m);
  const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), m);
  const __m128i rg_ab = _mm_unpacklo_epi32(a, b);
  const __m128i rg_cd = _mm_unpacklo_epi32(c, d);
  const __m128i bx_ab = _mm_unpackhi_epi32(a, b);
  const __m128i bx_cd = _mm_unpackhi_epi32(c, d);
  return {_mm_unpacklo_epi64(rg_ab, rg_cd), _mm_unpackhi_epi64(rg_ab, rg_cd),
          _mm_unpacklo_epi64(bx_ab, bx_cd)};
}

template <PixelOrder O>
__attribute__((target("ssse3"))) inline Planes16 load16(const std::uint8_t* p) {
  if constexpr (O == PixelOrder::Rgb24) {
    return load_rgb16(p);
  } else {
    return load_quad16<O>(p);
  }
}

// Y of 8 pixels whose channels are 16-bit lanes. 66R + 129G + 25B + 128 stays
// below 65536, so unsigned 16-bit lanes hold it exactly.
inline __m128i luma8(__m128i r, __m128i g, __m128i b) {
  __m128i s = _mm_mullo_epi16(r, _mm_set1_epi16(66));
  s = _mm_add_epi16(s, _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

__attribute__((target("ssse3"))) inline void store_luma16(const Planes16& px, std::uint8_t* y) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo =
      luma8(_mm_unpacklo_epi8(px.r, zero), _mm_unpacklo_epi8(px.g, zero), _mm_unpacklo_epi8(px.b, zero));
  const __m128i hi =
      luma8(_mm_unpackhi_epi8(px.r, zero), _mm_unpackhi_epi8(px.g, zero), _mm_unpackhi_epi8(px.b, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(lo, hi));
}

// Truncating average of 2 x 2 pixels for 8 blocks, as 16-bit lanes.
__attribute__((target("ssse3"))) inline __m128i block_mean(__m128i top, __m128i bottom) {
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(top, ones), _mm_maddubs_epi16(bottom, ones));
  return _mm_srli_epi16(sum, 2);
}

// (c_r R + c_g G + c_b B + 128) >> 8 + 128; the true sum lies within
// -28432 .. 28688, so wrapping 16-bit lanes end on the exact value.
inline __m128i chroma8(__m128i r, __m128i g, __m128i b, short cr, short cg, short cb) {
  __m128i s = _mm_mullo_epi16(r, _mm_set1_epi16(cr));
  s = _mm_add_epi16(s, _mm_mullo_epi16(g, _mm_set1_epi16(cg)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(cb)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(128));
}

template <PixelOrder O>
__attribute__((target("ssse3"))) std::size_t rows_pair_ssse3(const std::uint8_t* top,
                                                             const std::uint8_t* bottom, std::uint8_t* y_top,
                                                             std::uint8_t* y_bottom, std::uint8_t* uv,
                                                             std::size_t width) {
  constexpr std::size_t bpp = layout_of(O).bpp;
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const Planes16 a = load16<O>(top + bpp * x);
    const Planes16 b = load16<O>(bottom + bpp * x);
    store_luma16(a, y_top + x);
    store_luma16(b, y_bottom + x);
    const __m128i r = block_mean(a.r, b.r);
    const __m128i g = block_mean(a.g, b.g);
    const __m128i bl = block_mean(a.b, b.b);
    const __m128i u = chroma8(r, g, bl, -38, -74, 112);
    const __m128i v = chroma8(r, g, bl, 112, -94, -18);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_or_si128(u, _mm_slli_epi16(v, 8)));
  }
  return x;
}

template <PixelOrder O>
__attribute__((target("ssse3"))) std::size_t luma_row_ssse3(const std::uint8_t* px, std::uint8_t* y,
                                                            std::size_t width) {
  constexpr std::size_t bpp = layout_of(O).bpp;
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) store_luma16(load16<O>(px + bpp * x), y + x);
  return x;
}

bool have_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

// RGBA of 8 pixels from Y (16-bit lanes) and per-pixel chroma terms. With
// 298 = 256 + 42, 409 = 256 + 153, -208 = -256 + 48 and 516 = 512 + 4 the
// whole multiple of 256 moves out of the shift, and what stays inside fits
// signed 16-bit lanes: (e + k * c) >> 8 == Y + m * c + ((42 Y + rest) >> 8).
struct ChromaTerms {
  __m128i add_r, rest_r, add_g, rest_g, add_b, rest_b;
};

inline __m128i channel8(__m128i y, __m128i y42, __m128i add, __m128i rest) {
  return _mm_add_epi16(_mm_add_epi16(y, add), _mm_srai_epi16(_mm_add_epi16(y42, rest), 8));
}

inline ChromaTerms chroma_terms(__m128i uv_pairs) {
  const __m128i low_byte = _mm_set1_epi16(0x00ff);
  const __m128i bias = _mm_set1_epi16(128);
  const __m128i u = _mm_sub_epi16(_mm_and_si128(uv_pairs, low_byte), bias);
  const __m128i v = _mm_sub_epi16(_mm_srli_epi16(uv_pairs, 8), bias);
  const __m128i offset = _mm_set1_epi16(-4640);
  ChromaTerms t;
  t.add_r = v;
  t.rest_r = _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(153)), offset);
  t.add_g = _mm_sub_epi16(_mm_setzero_si128(), v);
  t.rest_g = _mm_add_epi16(
      _mm_sub_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(48)), _mm_mullo_epi16(u, _mm_set1_epi16(100))), offset);
  t.add_b = _mm_add_epi16(u, u);
  t.rest_b = _mm_add_epi16(_mm_slli_epi16(u, 2), offset);
  return t;
}

// Each pair's term for its two pixels: lanes 0..3 or 4..7 doubled.
inline __m128i twice_lo(__m128i t) {
  return _mm_unpacklo_epi16(t, t);
}
inline __m128i twice_hi(__m128i t) {
  return _mm_unpackhi_epi16(t, t);
}

std::size_t rgba_row_sse2(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* out,
                          std::size_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xff));
  const __m128i k42 = _mm_set1_epi16(42);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i y_lo = _mm_unpacklo_epi8(yy, zero);
    const __m128i y_hi = _mm_unpackhi_epi8(yy, zero);
    const __m128i y42_lo = _mm_mullo_epi16(y_lo, k42);
    const __m128i y42_hi = _mm_mullo_epi16(y_hi, k42);
    const ChromaTerms t = chroma_terms(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x)));
    const __m128i r = _mm_packus_epi16(channel8(y_lo, y42_lo, twice_lo(t.add_r), twice_lo(t.rest_r)),
                                       channel8(y_hi, y42_hi, twice_hi(t.add_r), twice_hi(t.rest_r)));
    const __m128i g = _mm_packus_epi16(channel8(y_lo, y42_lo, twice_lo(t.add_g), twice_lo(t.rest_g)),
                                       channel8(y_hi, y42_hi, twice_hi(t.add_g), twice_hi(t.rest_g)));
    const __m128i b = _mm_packus_epi16(channel8(y_lo, y42_lo, twice_lo(t.add_b), twice_lo(t.rest_b)),
                                       channel8(y_hi, y42_hi, twice_hi(t.add_b), twice_hi(t.rest_b)));
    const __m128i rg_lo = _mm_unpacklo_epi8(r, g);
    const __m128i rg_hi = _mm_unpackhi_epi8(r, g);
    const __m128i ba_lo = _mm_unpacklo_epi8(b, alpha);
    const __m128i ba_hi = _mm_unpackhi_epi8(b, alpha);
    auto* o = reinterpret_cast<__m128i*>(out + 4 * x);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
  }
  return x;
}

// The same arithmetic 32 pixels at a time. Each 128-bit lane holds 16
// consecutive pixels, so the in-lane unpacks and packs keep the pixel order
// within the lane; only the final RGBA stores regroup the lanes.
#define ZE_AVX2 __attribute__((target("avx2")))

ZE_AVX2 inline __m256i load_lanes(const std::uint8_t* low, const std::uint8_t* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

struct Planes32 {
  __m256i r, g, b;
};

ZE_AVX2 inline __m256i gather_channel(__m256i a, __m256i b, __m256i c, int ch) {
  const auto* m = &kChannelMasks.m[ch][0][0];
  const __m256i ma = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
  const __m256i mb = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m + 16)));
  const __m256i mc = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m + 32)));
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, ma), _mm256_shuffle_epi8(b, mb)),
                         _mm256_shuffle_epi8(c, mc));
}

// Pixels 0..15 into the low lanes, 16..31 into the high lanes.
ZE_AVX2 inline Planes32 load_rgb32(const std::uint8_t* p) {
  const __m256i a = load_lanes(p, p + 48);
  const __m256i b = load_lanes(p + 16, p + 64);
  const __m256i c = load_lanes(p + 32, p + 80);
  return {gather_channel(a, b, c, 0), gather_channel(a, b, c, 1), gather_channel(a, b, c, 2)};
}

// 32 four-byte pixels, 0..15 into the low lanes and 16..31 into the high
// lanes, sorted and transposed per lane as in load_quad16.
template <PixelOrder O>
ZE_AVX2 inline Planes32 load_quad32(const std::uint8_t* p) {
  const __m256i m = _mm256_broadcastsi128_si256(group_mask<O>());
  const __m256i a = _mm256_shuffle_epi8(load_lanes(p, p + 64), m);
  const __m256i b = _mm256_shuffle_epi8(load_lanes(p + 16, p + 80), m);
  const __m256i c = _mm256_shuffle_epi8(load_lanes(p + 32, p + 96), m);
  const __m256i d = _mm256_shuffle_epi8(load_lanes(p + 48, p + 112), m);
  const __m256i rg_ab = _mm256_unpacklo_epi32(a, b);
  const __m256i rg_cd = _mm256_unpacklo_epi32(c, d);
  const __m256i bx_ab = _mm256_unpackhi_epi32(a, b);
  const __m256i bx_cd = _mm256_unpackhi_epi32(c, d);
  return {_mm256_unpacklo_epi64(rg_ab, rg_cd), _mm256_unpackhi_epi64(rg_ab, rg_cd),
          _mm256_unpacklo_epi64(bx_ab, bx_cd)};
}

template <PixelOrder O>
ZE_AVX2 inline Planes32 load32(const std::uint8_t* p) {
  if constexpr (O == PixelOrder::Rgb24) {
    return load_rgb32(p);
  } else {
    return load_quad32<O>(p);
  }
}

ZE_AVX2 inline __m256i luma16(__m256i r, __m256i g, __m256i b) {
  __m256i s = _mm256_mullo_epi16(r, _mm256_set1_epi16(66));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(g, _mm256_set1_epi16(129)));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(b, _mm256_set1_epi16(25)));
  s = _mm256_add_epi16(s, _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srli_epi16(s, 8), _mm256_set1_epi16(16));
}

ZE_AVX2 inline void store_luma32(const Planes32& px, std::uint8_t* y) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = luma16(_mm256_unpacklo_epi8(px.r, zero), _mm256_unpacklo_epi8(px.g, zero),
                            _mm256_unpacklo_epi8(px.b, zero));
  const __m256i hi = luma16(_mm256_unpackhi_epi8(px.r, zero), _mm256_unpackhi_epi8(px.g, zero),
                            _mm256_unpackhi_epi8(px.b, zero));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_packus_epi16(lo, hi));
}

ZE_AVX2 inline __m256i block_mean(__m256i top, __m256i bottom) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(top, ones), _mm256_maddubs_epi16(bottom, ones));
  return _mm256_srli_epi16(sum, 2);
}

ZE_AVX2 inline __m256i chroma16(__m256i r, __m256i g, __m256i b, short cr, short cg, short cb) {
  __m256i s = _mm256_mullo_epi16(r, _mm256_set1_epi16(cr));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(g, _mm256_set1_epi16(cg)));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(b, _mm256_set1_epi16(cb)));
  s = _mm256_add_epi16(s, _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srai_epi16(s, 8), _mm256_set1_epi16(128));
}

// 4-byte pixels need no sorting into channel planes: pshufb puts each
// pixel's bytes where pmaddubsw can weigh them in place. For luma a pixel
// becomes R, G, B, G, weighed 66, 60, 25, 69 (129 G split so that neither
// word exceeds 32767); the horizontal add of the two words is then
// 66R + 129G + 25B, below 65536 and exact in unsigned 16-bit lanes.
template <PixelOrder O>
ZE_AVX2 inline __m256i luma_mask() {
  constexpr Layout l = layout_of(O);
  constexpr auto at = [](std::size_t channel, int pixel) { return static_cast<char>(channel + 4 * pixel); };
  const __m128i m = _mm_setr_epi8(at(l.r, 0), at(l.g, 0), at(l.b, 0), at(l.g, 0), at(l.r, 1), at(l.g, 1),
                                  at(l.b, 1), at(l.g, 1), at(l.r, 2), at(l.g, 2), at(l.b, 2), at(l.g, 2),
                                  at(l.r, 3), at(l.g, 3), at(l.b, 3), at(l.g, 3));
  return _mm256_broadcastsi128_si256(m);
}

// Two neighbours' channels side by side (R0 R1 G0 G1 B0 B1 0 0), so that
// pmaddubsw by ones gives each block row's channel sums as words R, G, B, 0.
template <PixelOrder O>
ZE_AVX2 inline __m256i pair_mask() {
  constexpr Layout l = layout_of(O);
  constexpr auto at = [](std::size_t channel, int pixel) { return static_cast<char>(channel + 4 * pixel); };
  const __m128i m =
      _mm_setr_epi8(at(l.r, 0), at(l.r, 1), at(l.g, 0), at(l.g, 1), at(l.b, 0), at(l.b, 1), -128, -128,
                    at(l.r, 2), at(l.r, 3), at(l.g, 2), at(l.g, 3), at(l.b, 2), at(l.b, 3), -128, -128);
  return _mm256_broadcastsi128_si256(m);
}

// Y of 8 pixels per lane from two loads: lane i holds the lane-i pixels of a,
// then those of b, as 16-bit words.
ZE_AVX2 inline __m256i quad_luma16(__m256i a, __m256i b, __m256i mask) {
  const __m256i k = _mm256_set1_epi32(66 | 60 << 8 | 25 << 16 | 69 << 24);
  const __m256i s = _mm256_hadd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, mask), k),
                                      _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, mask), k));
  return _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(128)), 8),
                          _mm256_set1_epi16(16));
}

// Dword groups of four results from the lane-wise hadd and pack back into
// picture order.
ZE_AVX2 inline __m256i lane_order(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 pixels as four loads of 8.
struct Quad32 {
  __m256i a, b, c, d;
};

ZE_AVX2 inline Quad32 load_quad_pixels(const std::uint8_t* p) {
  const auto* v = reinterpret_cast<const __m256i*>(p);
  return {_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1), _mm256_loadu_si256(v + 2),
          _mm256_loadu_si256(v + 3)};
}

// Y of 32 pixels.
ZE_AVX2 inline void store_quad_luma32(const Quad32& p, __m256i mask, std::uint8_t* y) {
  const __m256i lo = quad_luma16(p.a, p.b, mask);
  const __m256i hi = quad_luma16(p.c, p.d, mask);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), lane_order(_mm256_packus_epi16(lo, hi)));
}

// The block means of 8 pixels from each row as words R, G, B, 0 per block.
ZE_AVX2 inline __m256i quad_means(__m256i top, __m256i bottom, __m256i mask) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, mask), ones),
                                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, mask), ones));
  return _mm256_srli_epi16(sum, 2);
}

// (c_r R + c_g G + c_b B + 128) >> 8 + 128 of blocks held as bytes R, G, B, 0:
// each pmaddubsw word stays within +-28560 and so does their sum.
ZE_AVX2 inline __m256i quad_chroma16(__m256i a, __m256i b, int k) {
  const __m256i c = _mm256_set1_epi32(k);
  const __m256i s = _mm256_hadd_epi16(_mm256_maddubs_epi16(a, c), _mm256_maddubs_epi16(b, c));
  return _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(128)), 8),
                          _mm256_set1_epi16(128));
}

constexpr int coefficients(int r, int g, int b) {
  return int((unsigned(r) & 0xff) | (unsigned(g) & 0xff) << 8 | (unsigned(b) & 0xff) << 16);
}

template <PixelOrder O>
ZE_AVX2 std::size_t quad_rows_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                        std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv,
                                        std::size_t width) {
  const __m256i lm = luma_mask<O>();
  const __m256i pm = pair_mask<O>();
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const Quad32 a = load_quad_pixels(top + 4 * x);
    const Quad32 b = load_quad_pixels(bottom + 4 * x);
    store_quad_luma32(a, lm, y_top + x);
    store_quad_luma32(b, lm, y_bottom + x);
    // Blocks 0, 1, 4, 5 | 2, 3, 6, 7 and 8, 9, 12, 13 | 10, 11, 14, 15.
    const __m256i m01 = _mm256_packus_epi16(quad_means(a.a, b.a, pm), quad_means(a.b, b.b, pm));
    const __m256i m23 = _mm256_packus_epi16(quad_means(a.c, b.c, pm), quad_means(a.d, b.d, pm));
    const __m256i u = quad_chroma16(m01, m23, coefficients(-38, -74, 112));
    const __m256i v = quad_chroma16(m01, m23, coefficients(112, -94, -18));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                        lane_order(_mm256_or_si256(u, _mm256_slli_epi16(v, 8))));
  }
  return x;
}

template <PixelOrder O>
ZE_AVX2 std::size_t rows_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                   std::uint8_t* y_bottom, std::uint8_t* uv, std::size_t width) {
  if constexpr (O != PixelOrder::Rgb24)
    return quad_rows_pair_avx2<O>(top, bottom, y_top, y_bottom, uv, width);
  constexpr std::size_t bpp = layout_of(O).bpp;
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const Planes32 a = load32<O>(top + bpp * x);
    const Planes32 b = load32<O>(bottom + bpp * x);
    store_luma32(a, y_top + x);
    store_luma32(b, y_bottom + x);
    const __m256i r = block_mean(a.r, b.r);
    const __m256i g = block_mean(a.g, b.g);
    const __m256i bl = block_mean(a.b, b.b);
    const __m256i u = chroma16(r, g, bl, -38, -74, 112);
    const __m256i v = chroma16(r, g, bl, 112, -94, -18);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), _mm256_or_si256(u, _mm256_slli_epi16(v, 8)));
  }
  return x;
}

template <PixelOrder O>
ZE_AVX2 std::size_t luma_row_avx2(const std::uint8_t* px, std::uint8_t* y, std::size_t width) {
  constexpr std::size_t bpp = layout_of(O).bpp;
  std::size_t x = 0;
  if constexpr (O != PixelOrder::Rgb24) {
    const __m256i lm = luma_mask<O>();
    for (; x + 32 <= width; x += 32) {
      store_quad_luma32(load_quad_pixels(px + 4 * x), lm, y + x);
    }
    return x;
  }
  for (; x + 32 <= width; x += 32) store_luma32(load32<O>(px + bpp * x), y + x);
  return x;
}

struct ChromaTerms32 {
  __m256i add_r, rest_r, add_g, rest_g, add_b, rest_b;
};

ZE_AVX2 inline ChromaTerms32 chroma_terms(__m256i uv_pairs) {
  const __m256i low_byte = _mm256_set1_epi16(0x00ff);
  const __m256i bias = _mm256_set1_epi16(128);
  const __m256i u = _mm256_sub_epi16(_mm256_and_si256(uv_pairs, low_byte), bias);
  const __m256i v = _mm256_sub_epi16(_mm256_srli_epi16(uv_pairs, 8), bias);
  const __m256i offset = _mm256_set1_epi16(-4640);
  ChromaTerms32 t;
  t.add_r = v;
  t.rest_r = _mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(153)), offset);
  t.add_g = _mm256_sub_epi16(_mm256_setzero_si256(), v);
  t.rest_g = _mm256_add_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(48)),
                                               _mm256_mullo_epi16(u, _mm256_set1_epi16(100))),
                              offset);
  t.add_b = _mm256_add_epi16(u, u);
  t.rest_b = _mm256_add_epi16(_mm256_slli_epi16(u, 2), offset);
  return t;
}

ZE_AVX2 inline __m256i channel16(__m256i y, __m256i y42, __m256i add, __m256i rest) {
  return _mm256_add_epi16(_mm256_add_epi16(y, add), _mm256_srai_epi16(_mm256_add_epi16(y42, rest), 8));
}

// One channel of 32 pixels from the even and odd pixels of each pair: the
// chroma terms line up with the pairs, so they need no widening. The result
// holds per lane the 8 even pixels' bytes, then the 8 odd ones'.
ZE_AVX2 inline __m256i channel32(__m256i y_even, __m256i y_odd, __m256i y42_even, __m256i y42_odd,
                                 __m256i add, __m256i rest) {
  return _mm256_packus_epi16(channel16(y_even, y42_even, add, rest), channel16(y_odd, y42_odd, add, rest));
}

// RGBA of 32 pixels from their luma bytes and the chroma terms of their pairs.
ZE_AVX2 inline void store_rgba32(__m256i yy, const ChromaTerms32& t, std::uint8_t* out) {
  const __m256i low_byte = _mm256_set1_epi16(0x00ff);
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xff));
  const __m256i k42 = _mm256_set1_epi16(42);
  const __m256i y_even = _mm256_and_si256(yy, low_byte);
  const __m256i y_odd = _mm256_srli_epi16(yy, 8);
  const __m256i y42_even = _mm256_mullo_epi16(y_even, k42);
  const __m256i y42_odd = _mm256_mullo_epi16(y_odd, k42);
  const __m256i r = channel32(y_even, y_odd, y42_even, y42_odd, t.add_r, t.rest_r);
  const __m256i g = channel32(y_even, y_odd, y42_even, y42_odd, t.add_g, t.rest_g);
  const __m256i b = channel32(y_even, y_odd, y42_even, y42_odd, t.add_b, t.rest_b);
  // RGBA words of the even pixels and of the odd ones, then merged in pixel
  // order: lane 0 holds pixels 0..15, lane 1 pixels 16..31.
  const __m256i rg_even = _mm256_unpacklo_epi8(r, g);
  const __m256i rg_odd = _mm256_unpackhi_epi8(r, g);
  const __m256i ba_even = _mm256_unpacklo_epi8(b, alpha);
  const __m256i ba_odd = _mm256_unpackhi_epi8(b, alpha);
  const __m256i even_lo = _mm256_unpacklo_epi16(rg_even, ba_even);  // pixels 0, 2, 4, 6
  const __m256i even_hi = _mm256_unpackhi_epi16(rg_even, ba_even);  // 8 .. 14
  const __m256i odd_lo = _mm256_unpacklo_epi16(rg_odd, ba_odd);     // 1 .. 7
  const __m256i odd_hi = _mm256_unpackhi_epi16(rg_odd, ba_odd);     // 9 .. 15
  const __m256i p0 = _mm256_unpacklo_epi32(even_lo, odd_lo);        // pixels 0..3 | 16..19
  const __m256i p1 = _mm256_unpackhi_epi32(even_lo, odd_lo);        // 4..7 | 20..23
  const __m256i p2 = _mm256_unpacklo_epi32(even_hi, odd_hi);        // 8..11 | 24..27
  const __m256i p3 = _mm256_unpackhi_epi32(even_hi, odd_hi);        // 12..15 | 28..31
  auto* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
  _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
  _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// Both rows of a chroma row (y_bottom null for a last odd row) share the
// chroma terms.
ZE_AVX2 std::size_t rgba_rows_avx2(const std::uint8_t* y_top, const std::uint8_t* y_bottom,
                                   const std::uint8_t* uv, std::uint8_t* out_top, std::uint8_t* out_bottom,
                                   std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const ChromaTerms32 t = chroma_terms(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv + x)));
    store_rgba32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y_top + x)), t, out_top + 4 * x);
    if (y_bottom)
      store_rgba32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y_bottom + x)), t, out_bottom + 4 * x);
  }
  return x;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif  // ZE_PIXELS_X86

// Luma of both rows and the chroma row between them.
template <PixelOrder O>
void convert_row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                      std::uint8_t* y_bottom, std::uint8_t* uv, std::size_t width) {
  constexpr Layout l = layout_of(O);
  std::size_t done = 0;
#ifdef ZE_PIXELS_X86
  if (have_avx2()) done = rows_pair_avx2<O>(top, bottom, y_top, y_bottom, uv, width);
  if (have_ssse3())
    done += rows_pair_ssse3<O>(top + l.bpp * done, bottom + l.bpp * done, y_top + done, y_bottom + done,
                               uv + done, width - done);
#endif
  luma_row_scalar(top, l, y_top, done, width);
  luma_row_scalar(bottom, l, y_bottom, done, width);
  chroma_row_scalar(top, bottom, l, uv, done, width);
}

template <PixelOrder O>
void convert_luma_row(const std::uint8_t* px, std::uint8_t* y, std::size_t width) {
  constexpr Layout l = layout_of(O);
  std::size_t done = 0;
#ifdef ZE_PIXELS_X86
  if (have_avx2()) done = luma_row_avx2<O>(px, y, width);
  if (have_ssse3()) done += luma_row_ssse3<O>(px + l.bpp * done, y + done, width - done);
#endif
  luma_row_scalar(px, l, y, done, width);
}

using RowPairFn = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*,
                           std::uint8_t*, std::size_t);
using LumaRowFn = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

template <PixelOrder O>
constexpr std::pair<RowPairFn, LumaRowFn> kernels_of() {
  return {convert_row_pair<O>, convert_luma_row<O>};
}

std::pair<RowPairFn, LumaRowFn> kernels(PixelOrder order) {
  switch (order) {
    case PixelOrder::Rgba:
      return kernels_of<PixelOrder::Rgba>();
    case PixelOrder::Bgra:
      return kernels_of<PixelOrder::Bgra>();
    case PixelOrder::Rgb24:
      break;
  }
  return kernels_of<PixelOrder::Rgb24>();
}

// One chroma row's pair of output rows; y_bottom is null for a last odd row.
void convert_rgba_rows(const std::uint8_t* y_top, const std::uint8_t* y_bottom, const std::uint8_t* uv,
                       std::uint8_t* out_top, std::uint8_t* out_bottom, std::size_t width) {
  std::size_t done = 0;
#ifdef ZE_PIXELS_X86
  if (have_avx2()) done = rgba_rows_avx2(y_top, y_bottom, uv, out_top, out_bottom, width);
  const std::size_t top_done =
      done + rgba_row_sse2(y_top + done, uv + done, out_top + 4 * done, width - done);
  if (y_bottom) rgba_row_sse2(y_bottom + done, uv + done, out_bottom + 4 * done, width - done);
  done = top_done;
#endif
  rgba_row_scalar(y_top, uv, out_top, done, width);
  if (y_bottom) rgba_row_scalar(y_bottom, uv, out_bottom, done, width);
}

bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// A packed source of whole rows: row r starts at r * stride.
bool packed_source_usable(std::span<const std::uint8_t> src, std::size_t w, std::size_t h, std::size_t bpp) {
  std::size_t needed = 0;
  return w != 0 && h != 0 && checked_mul(w * h, bpp, needed) && src.size() >= needed;
}

void packed_to_nv12(std::span<const std::uint8_t> src, PixelOrder order, std::uint32_t width,
                    std::uint32_t height, std::vector<std::uint8_t>& out) {
  const std::size_t bpp = layout_of(order).bpp;
  if (!packed_source_usable(src, width, height, bpp)) {
    out.assign(std::size_t{width} * height * 3 / 2, 128);
    return;
  }
  const std::size_t stride = bpp * width;
  rows_to_nv12([&](std::uint32_t row) { return src.data() + row * stride; }, order, width, height, out);
}

}  // namespace

void rows_to_nv12(const NV12RowSource& row_at, PixelOrder order, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out) {
  const std::size_t w = width;
  const std::size_t h = height;
  const std::size_t luma_size = w * h;
  const std::size_t total = luma_size + luma_size / 2;
  // Every byte below is written, so the reused buffer needs no fill first.
  out.resize(total);
  if (w == 0 || h == 0) return;
  const auto [row_pair, luma_row] = kernels(order);
  std::uint8_t* y_plane = out.data();
  std::uint8_t* uv_plane = out.data() + luma_size;
  const bool with_chroma = w >= 2 && h >= 2;
  std::size_t row = 0;
  if (with_chroma) {
    for (; row + 1 < h; row += 2) {
      std::uint8_t* uv = uv_plane + (row / 2) * w;
      const std::uint8_t* top = row_at(std::uint32_t(row));
      const std::uint8_t* bottom = row_at(std::uint32_t(row + 1));
      row_pair(top, bottom, y_plane + row * w, y_plane + (row + 1) * w, uv, w);
      if (w % 2 != 0) uv[w - 1] = 128;
    }
    // With an odd height the buffer (w * h / 2 chroma bytes) is longer than
    // the h / 2 chroma rows; the rest stays grey.
    std::fill(uv_plane + (h / 2) * w, out.data() + total, std::uint8_t{128});
  } else {
    std::fill(uv_plane, out.data() + total, std::uint8_t{128});
  }
  for (; row < h; ++row) luma_row(row_at(std::uint32_t(row)), y_plane + row * w, w);
}

void rgb_to_nv12(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                 std::vector<std::uint8_t>& out) {
  packed_to_nv12(rgb, PixelOrder::Rgb24, width, height, out);
}

void quad_to_nv12(std::span<const std::uint8_t> pixels, PixelOrder order, std::uint32_t width,
                  std::uint32_t height, std::vector<std::uint8_t>& out) {
  packed_to_nv12(pixels, order, width, height, out);
}

namespace {

// Rows first to end (first even) of the picture into their place in out.
// One chroma row's U and V bytes as U, V pairs.
void interleave_chroma(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* pairs, std::size_t count) {
  std::size_t c = 0;
#ifdef ZE_PIXELS_X86
  for (; c + 16 <= count; c += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + c));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * c), _mm_unpacklo_epi8(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * c + 16), _mm_unpackhi_epi8(a, b));
  }
#endif
  for (; c < count; ++c) {
    pairs[2 * c] = u[c];
    pairs[2 * c + 1] = v[c];
  }
}

void yuv420_rows_to_rgba(const Yuv420Planes& in, std::size_t w, std::size_t first, std::size_t end,
                         std::uint8_t* out) {
  // Planar chroma is interleaved one row at a time, so the same row kernels
  // serve both layouts and no whole-picture copy is made.
  std::vector<std::uint8_t> pairs(in.interleaved ? 0 : (w + 1) & ~std::size_t{1});
  for (std::size_t i = first; i < end; i += 2) {
    const bool pair = i + 1 < end;
    const std::uint8_t* uv = in.u + in.u_stride * (i / 2);
    if (!in.interleaved) {
      const std::uint8_t* v = in.v + in.v_stride * (i / 2);
      interleave_chroma(uv, v, pairs.data(), pairs.size() / 2);
      uv = pairs.data();
    }
    convert_rgba_rows(in.y + in.y_stride * i, pair ? in.y + in.y_stride * (i + 1) : nullptr, uv,
                      out + 4 * w * i, pair ? out + 4 * w * (i + 1) : nullptr, w);
  }
}

}  // namespace

bool yuv420_to_rgba(const Yuv420Planes& in, std::uint32_t width, std::uint32_t height,
                    std::vector<std::uint8_t>& out) {
  const std::size_t w = width;
  const std::size_t h = height;
  std::size_t out_size = 0;
  if (!checked_mul(w * h, 4, out_size)) return false;
  if (w != 0 && h != 0 && (!in.y || !in.u || (!in.interleaved && !in.v))) return false;
  out.resize(out_size);
  // A large picture is converted in bands of row pairs side by side.
  const std::size_t bands = h >= 2 * kLeastBandRows ? picture_cores() : 1;
  const std::size_t band_rows = ((h + bands - 1) / bands + 1) & ~std::size_t{1};
  run_side_by_side(bands, [&](std::size_t band) {
    const std::size_t first = band * band_rows;
    yuv420_rows_to_rgba(in, w, first, std::min(h, first + band_rows), out.data());
  });
  return true;
}

bool nv12_to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, std::size_t plane_rows, std::vector<std::uint8_t>& out) {
  const std::size_t w = width;
  const std::size_t h = height;
  if (stride < w) return false;
  const std::size_t rows = std::max(h, plane_rows);
  std::size_t needed = 0;
  if (!checked_mul(stride, rows + (h - h / 2), needed) || rows + (h - h / 2) < rows) return false;
  // With an odd width the last column's V byte lies one past the last chroma
  // row's pairs; it must still be inside the input.
  if (w % 2 != 0 && h != 0 && stride == w) needed += 1;
  if (nv12.size() < needed) return false;
  std::size_t out_size = 0;
  if (!checked_mul(w * h, 4, out_size)) return false;
  if (w == 0 || h == 0) {
    out.clear();
    return true;
  }
  const Yuv420Planes planes{nv12.data(), stride, nv12.data() + stride * rows, stride, nullptr, 0, true};
  return yuv420_to_rgba(planes, width, height, out);
}

namespace {

// One YUYV row (Y0 U Y1 V ...) split into its luma row and a chroma row laid
// out as NV12's (U, V pairs, one per two pixels).
void split_yuyv_row(const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv, std::size_t width) {
  std::size_t x = 0;
#ifdef ZE_PIXELS_X86
  const __m128i low = _mm_set1_epi16(0x00ff);
  for (; x + 16 <= width; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x),
                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; x < width; ++x) {
    y[x] = in[2 * x];
    uv[x] = in[2 * x + 1];
  }
}

// One YUYV pixel pair's R, G, B by the rgba_row_scalar formulas, added
// into sum (both pixels).
void add_yuyv_pair(const std::uint8_t* q, int* sum) {
  const int u = q[1] - 128;
  const int v = q[3] - 128;
  for (const int y : {q[0], q[2]}) {
    const int e = 298 * y - 4640;
    sum[0] += clamp_byte((e + 409 * v) >> 8);
    sum[1] += clamp_byte((e - 208 * v - 100 * u) >> 8);
    sum[2] += clamp_byte((e + 516 * u) >> 8);
  }
}

void yuyv_halved_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out,
                        std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    int sum[3] = {0, 0, 0};
    add_yuyv_pair(top + 4 * i, sum);
    add_yuyv_pair(bottom + 4 * i, sum);
    std::uint8_t* p = out + 4 * i;
    p[0] = std::uint8_t(sum[0] >> 2);
    p[1] = std::uint8_t(sum[1] >> 2);
    p[2] = std::uint8_t(sum[2] >> 2);
    p[3] = 255;
  }
}

#ifdef ZE_PIXELS_X86

// One channel of 16 pixels (words, clamped to 0..255), each pair's two
// words summed into one 32-bit lane.
ZE_AVX2 inline __m256i pair_sums(__m256i y, __m256i y42, __m256i add, __m256i rest) {
  const __m256i c =
      _mm256_add_epi16(_mm256_add_epi16(y, add), _mm256_srai_epi16(_mm256_add_epi16(y42, rest), 8));
  const __m256i clamped =
      _mm256_min_epi16(_mm256_max_epi16(c, _mm256_setzero_si256()), _mm256_set1_epi16(255));
  return _mm256_madd_epi16(clamped, _mm256_set1_epi16(1));
}

// The channels of 16 YUYV pixels as words, clamped to 0..255, each pair's
// two words summed into one 32-bit lane (in pair order) and added to r, g, b.
// The same split of the formulas as chroma_terms: 298 = 256 + 42 and so on.
ZE_AVX2 inline void add_yuyv_pairs16(const std::uint8_t* row, __m256i& r, __m256i& g, __m256i& b) {
  const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i u_of_pair = _mm256_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1, 1, -1,
                                             1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1);
  const __m256i v_of_pair = _mm256_setr_epi8(3, -1, 3, -1, 7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15, -1, 3,
                                             -1, 3, -1, 7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15, -1);
  const __m256i bias = _mm256_set1_epi16(128);
  const __m256i offset = _mm256_set1_epi16(-4640);
  const __m256i y = _mm256_and_si256(px, _mm256_set1_epi16(0x00ff));
  const __m256i u = _mm256_sub_epi16(_mm256_shuffle_epi8(px, u_of_pair), bias);
  const __m256i v = _mm256_sub_epi16(_mm256_shuffle_epi8(px, v_of_pair), bias);
  const __m256i y42 = _mm256_add_epi16(_mm256_mullo_epi16(y, _mm256_set1_epi16(42)), offset);
  const __m256i rest_r = _mm256_mullo_epi16(v, _mm256_set1_epi16(153));
  const __m256i rest_g = _mm256_sub_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(48)),
                                          _mm256_mullo_epi16(u, _mm256_set1_epi16(100)));
  const __m256i rest_b = _mm256_slli_epi16(u, 2);
  r = _mm256_add_epi32(r, pair_sums(y, y42, v, rest_r));
  g = _mm256_add_epi32(g, pair_sums(y, y42, _mm256_sub_epi16(_mm256_setzero_si256(), v), rest_g));
  b = _mm256_add_epi32(b, pair_sums(y, y42, _mm256_add_epi16(u, u), rest_b));
}

ZE_AVX2 std::size_t yuyv_halved_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out,
                                     std::size_t width) {
  std::size_t i = 0;
  for (; i + 8 <= width; i += 8) {
    __m256i r = _mm256_setzero_si256(), g = r, b = r;
    add_yuyv_pairs16(top + 4 * i, r, g, b);
    add_yuyv_pairs16(bottom + 4 * i, r, g, b);
    const __m256i rgba = _mm256_or_si256(
        _mm256_or_si256(_mm256_srli_epi32(r, 2), _mm256_slli_epi32(_mm256_srli_epi32(g, 2), 8)),
        _mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(b, 2), 16), _mm256_set1_epi32(int(0xff000000u))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), rgba);
  }
  return i;
}

#endif  // ZE_PIXELS_X86

}  // namespace

void yuyv_rows_to_rgba(const std::uint8_t* yuyv, std::uint32_t width, std::uint32_t first, std::uint32_t last,
                       std::uint8_t* out) {
  const std::size_t w = width;
  thread_local std::vector<std::uint8_t> rows;
  rows.resize(2 * w);
  for (std::size_t r = first; r < last; ++r) {
    split_yuyv_row(yuyv + 2 * w * r, rows.data(), rows.data() + w, w);
    convert_rgba_rows(rows.data(), nullptr, rows.data() + w, out + 4 * w * r, nullptr, w);
  }
}

void yuyv_halved_row(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width,
                     std::uint8_t* out) {
  std::size_t done = 0;
#ifdef ZE_PIXELS_X86
  if (have_avx2()) done = yuyv_halved_avx2(top, bottom, out, width);
#endif
  yuyv_halved_scalar(top, bottom, out, done, width);
}

bool yuyv_to_rgba(std::span<const std::uint8_t> yuyv, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out) {
  const std::size_t w = width, h = height;
  std::size_t needed = 0, out_size = 0;
  if (w % 2 != 0 || !checked_mul(w * h, 2, needed) || !checked_mul(w * h, 4, out_size)) return false;
  if (yuyv.size() < needed) return false;
  out.resize(out_size);
  yuyv_rows_to_rgba(yuyv.data(), width, 0, height, out.data());
  return true;
}

}  // namespace ze
