// Colour conversion, JPEG and delta coding on one 1920 x 1080 desktop-like
// picture, each beside the reference library doing the nearest job.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

#include "host/encoder.h"
#include "picture/h264.h"

#ifdef ZE_HAVE_LIBYUV
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kQuality = 68;

void fill(Bytes& rgb, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t r,
          std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      std::uint8_t* p = &rgb[(std::size_t(y) * kW + x) * 3];
      p[0] = r, p[1] = g, p[2] = b;
    }
}

// Lines of glyph-like strokes: 7 x 12 cells, a few dark pixels each, words
// separated by gaps, as text in an editor or a terminal looks.
void text(Bytes& rgb, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
          std::uint32_t seed) {
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::uint32_t line = y0; line + 16 <= y1; line += 18) {
    std::uint32_t x = x0 + 4;
    while (x + 8 < x1) {
      s = s * 1103515245u + 12345u;
      const std::uint32_t word = 2 + (s >> 16) % 9;
      for (std::uint32_t c = 0; c < word && x + 8 < x1; ++c, x += 8) {
        s = s * 1103515245u + 12345u;
        const std::uint32_t glyph = s >> 8;
        for (std::uint32_t gy = 0; gy < 12; ++gy)
          for (std::uint32_t gx = 0; gx < 6; ++gx)
            if (((glyph >> ((gx + gy * 3) % 24)) & 1) && (gx == 0 || gy % 5 == 0 || gx == 5)) {
              std::uint8_t* p = &rgb[(std::size_t(line + 2 + gy) * kW + x + gx) * 3];
              p[0] = 30, p[1] = 30, p[2] = 36;
            }
      }
      x += 8;
    }
  }
}

// Wallpaper gradient, a taskbar, two windows with title bars and text, a
// sidebar of icons.
Bytes desktop() {
  Bytes rgb(std::size_t(kW) * kH * 3);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &rgb[(std::size_t(y) * kW + x) * 3];
      p[0] = std::uint8_t(20 + x * 60 / kW);
      p[1] = std::uint8_t(60 + y * 80 / kH);
      p[2] = std::uint8_t(120 + (x + y) * 100 / (kW + kH));
    }
  fill(rgb, 0, kH - 40, kW, kH, 32, 34, 40);
  for (std::uint32_t i = 0; i < 8; ++i)
    fill(rgb, 20 + i * 48, kH - 34, 48 + i * 48, kH - 6, 90 + i * 15, 140, 200 - i * 10);
  fill(rgb, 120, 80, 1100, 900, 250, 250, 250);
  for (std::uint32_t y = 80; y < 112; ++y)
    fill(rgb, 120, y, 1100, y + 1, 60, std::uint8_t(90 + (y - 80) * 2), 160);
  text(rgb, 130, 120, 1090, 890, 1);
  fill(rgb, 1200, 150, 1850, 750, 43, 45, 52);
  fill(rgb, 1200, 150, 1850, 180, 70, 72, 80);
  for (std::uint32_t i = 0; i < 6; ++i) fill(rgb, 30, 100 + i * 90, 94, 164 + i * 90, 200, 120 + i * 20, 40);
  return rgb;
}

const Bytes& picture() {
  static const Bytes p = desktop();
  return p;
}

Bytes rgba_of(const Bytes& rgb) {
  Bytes out(rgb.size() / 3 * 4);
  for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
    out[j] = rgb[i], out[j + 1] = rgb[i + 1], out[j + 2] = rgb[i + 2], out[j + 3] = 255;
  }
  return out;
}

// ---- colour conversion ----

void BM_rgb_to_nv12(benchmark::State& state) {
  Bytes out;
  for (auto _ : state) {
    ze::rgb_to_nv12(picture(), kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_rgb_to_nv12)->Unit(benchmark::kMillisecond);

void BM_nv12_to_rgba(benchmark::State& state) {
  Bytes nv12, out;
  ze::rgb_to_nv12(picture(), kW, kH, nv12);
  for (auto _ : state) {
    ze::nv12_to_rgba(nv12, kW, kH, kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_nv12_to_rgba)->Unit(benchmark::kMillisecond);

// A grabbed screen (B, G, R, X) straight to NV12, as an H.264 session hands
// it over: compare with BM_libyuv_ARGBToNV12.
void BM_bgra_to_nv12(benchmark::State& state) {
  const Bytes bgra = rgba_of(picture());
  Bytes out;
  for (auto _ : state) {
    ze::quad_to_nv12(bgra, ze::PixelOrder::Bgra, kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_bgra_to_nv12)->Unit(benchmark::kMillisecond);

#ifdef ZE_HAVE_LIBYUV
// The library has no packed-RGB to NV12; RAWToI420 reads the same R, G, B
// bytes and writes the same amount (planar chroma), ARGBToNV12 writes NV12
// from 4-byte pixels.
void BM_libyuv_RAWToI420(benchmark::State& state) {
  Bytes y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  for (auto _ : state) {
    libyuv::RAWToI420(picture().data(), kW * 3, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_libyuv_RAWToI420)->Unit(benchmark::kMillisecond);

void BM_libyuv_ARGBToNV12(benchmark::State& state) {
  const Bytes argb = rgba_of(picture());
  Bytes y(kW * kH), uv(kW * kH / 2);
  for (auto _ : state) {
    libyuv::ARGBToNV12(argb.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_libyuv_ARGBToNV12)->Unit(benchmark::kMillisecond);

// NV12 to R, G, B, A byte order.
void BM_libyuv_NV12ToABGR(benchmark::State& state) {
  Bytes nv12;
  ze::rgb_to_nv12(picture(), kW, kH, nv12);
  Bytes out(std::size_t(kW) * kH * 4);
  for (auto _ : state) {
    libyuv::NV12ToABGR(nv12.data(), kW, nv12.data() + kW * kH, kW, out.data(), kW * 4, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_libyuv_NV12ToABGR)->Unit(benchmark::kMillisecond);

// The library's box scaler on the same 4-byte pixels and sizes as
// BM_bgra_to_rgb_downscale (it writes 4 bytes per pixel, we write 3).
void BM_libyuv_ARGBScale_box(benchmark::State& state) {
  const Bytes argb = rgba_of(picture());
  Bytes out(std::size_t(1280) * 720 * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(argb.data(), kW * 4, kW, kH, out.data(), 1280 * 4, 1280, 720, libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_libyuv_ARGBScale_box)->Unit(benchmark::kMillisecond);
#endif

// ---- capture-side scaling ----

// Into a buffer kept from picture to picture, as the reference libraries.
void BM_bgra_to_rgb_same_size(benchmark::State& state) {
  const Bytes bgra = rgba_of(picture());
  Bytes out;
  for (auto _ : state) {
    ze::bgra_to_rgb_scaled(bgra, kW, kH, kW, kH, true, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_bgra_to_rgb_same_size)->Unit(benchmark::kMillisecond);

void BM_bgra_to_rgb_downscale(benchmark::State& state) {
  const Bytes bgra = rgba_of(picture());
  Bytes out;
  for (auto _ : state) {
    ze::bgra_to_rgb_scaled(bgra, kW, kH, 1280, 720, true, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_bgra_to_rgb_downscale)->Unit(benchmark::kMillisecond);

// ---- JPEG ----

void BM_encode_jpeg_frame(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = ze::encode_jpeg_frame(picture(), kW, kH, kQuality);
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["KB"] = double(bytes) / 1000.0;
}
BENCHMARK(BM_encode_jpeg_frame)->Unit(benchmark::kMillisecond);

// The bare library through its simplest interface: same quality, 4:4:4,
// accurate integer DCT, no Huffman optimisation, one handle and one buffer.
void BM_bare_turbojpeg(benchmark::State& state) {
  tjhandle tj = tjInitCompress();
  unsigned long cap = tjBufSize(kW, kH, TJSAMP_444);
  unsigned char* buf = tjAlloc(int(cap));
  unsigned long size = 0;
  for (auto _ : state) {
    size = cap;
    tjCompress2(tj, picture().data(), kW, 0, kH, TJPF_RGB, &buf, &size, TJSAMP_444, kQuality,
                TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT);
    benchmark::DoNotOptimize(buf);
  }
  state.counters["KB"] = double(size) / 1000.0;
  tjFree(buf);
  tjDestroy(tj);
}
BENCHMARK(BM_bare_turbojpeg)->Unit(benchmark::kMillisecond);

// ---- delta coding ----

void BM_delta_unchanged(benchmark::State& state) {
  ze::DeltaState delta;
  ze::encode_delta_frame(delta, picture(), kW, kH);
  for (auto _ : state) benchmark::DoNotOptimize(ze::encode_delta_frame(delta, picture(), kW, kH));
}
BENCHMARK(BM_delta_unchanged)->Unit(benchmark::kMillisecond);

// Alternates between the picture and a changed copy, so every call encodes
// the same change.
void run_alternating(benchmark::State& state, const Bytes& changed) {
  ze::DeltaState delta;
  ze::encode_delta_frame(delta, picture(), kW, kH);
  bool flip = false;
  std::uint64_t tiles = 0, bytes = 0;
  float fraction = 0;
  for (auto _ : state) {
    flip = !flip;
    auto frame = ze::encode_delta_frame(delta, flip ? changed : picture(), kW, kH);
    if (frame) tiles = frame->tile_count, bytes = frame->byte_count, fraction = frame->changed_fraction;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["tiles"] = double(tiles);
  state.counters["KB"] = double(bytes) / 1000.0;
  state.counters["changed"] = fraction;
}

void BM_delta_one_block(benchmark::State& state) {
  Bytes changed = picture();
  text(changed, 400, 300, 464, 364, 7);
  fill(changed, 410, 310, 420, 320, 255, 0, 0);
  run_alternating(state, changed);
}
BENCHMARK(BM_delta_one_block)->Unit(benchmark::kMillisecond);

void BM_delta_30_percent(benchmark::State& state) {
  // A new window of 960 x 648 pixels (30 % of the area) over the old ones.
  Bytes changed = picture();
  fill(changed, 640, 256, 1600, 904, 245, 245, 240);
  fill(changed, 640, 256, 1600, 288, 50, 110, 170);
  text(changed, 650, 300, 1590, 900, 9);
  run_alternating(state, changed);
}
BENCHMARK(BM_delta_30_percent)->Unit(benchmark::kMillisecond);

}  // namespace
