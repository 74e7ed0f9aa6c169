// Meeting pictures on their way to the encoder: a camera frame to the
// 640 x 360 NV12 picture and a captured screen to the screen encoder's NV12,
// each next to libyuv doing the same steps (4-byte pixels, box scale,
// NV12) on the same input in the same run.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

#include "media/meetcam.h"
#include "media/meetschirm.h"

#ifdef ZE_HAVE_LIBYUV
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// A camera-like picture: smooth gradients with some texture.
Bytes bgrx_picture(uint32_t w, uint32_t h) {
  Bytes p(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      q[0] = uint8_t(x * 255 / w);
      q[1] = uint8_t(y * 255 / h);
      q[2] = uint8_t((x * 7 + y * 13) ^ (x >> 3));
      q[3] = 255;
    }
  return p;
}

Bytes yuyv_frame(uint32_t w, uint32_t h) {
  Bytes f(size_t(w) * h * 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      f[(size_t(y) * w + x) * 2] = uint8_t(16 + (x * 219 / w + y) % 220);
      f[(size_t(y) * w + x) * 2 + 1] = uint8_t(x & 1 ? 128 + (y & 63) : 128 - (x & 63));
    }
  return f;
}

Bytes mjpeg_frame(uint32_t w, uint32_t h) {
  const Bytes rgbx = bgrx_picture(w, h);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgbx.data(), int(w), 0, int(h), TJPF_RGBX, &jpeg, &size, TJSAMP_422, 85, 0);
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

void camera_ours(benchmark::State& state, ze::CameraPixels pixels) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  ze::CameraFrame frame{pixels == ze::CameraPixels::Yuyv ? yuyv_frame(w, h) : mjpeg_frame(w, h), w, h,
                        pixels};
  Bytes decoded, nv12;
  for (auto _ : state) {
    auto made = ze::camera_frame_to_nv12(frame, decoded, 640, 360, nv12);
    if (!made || !*made) state.SkipWithError("camera frame not converted");
    benchmark::DoNotOptimize(nv12.data());
  }
}

void BM_camera_yuyv_ours(benchmark::State& state) {
  camera_ours(state, ze::CameraPixels::Yuyv);
}
void BM_camera_mjpeg_ours(benchmark::State& state) {
  camera_ours(state, ze::CameraPixels::Mjpeg);
}
BENCHMARK(BM_camera_yuyv_ours)->Args({1280, 720})->Args({640, 480})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_camera_mjpeg_ours)->Args({1280, 720})->Args({640, 480})->Unit(benchmark::kMillisecond);

// Screen pictures as the X server gives them (B, G, R, X) to the encoder's size.
void BM_screen_ours(benchmark::State& state) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const Bytes screen = bgrx_picture(w, h);
  const auto [ow, oh] = ze::fitted_screen_size(w, h);
  const ze::CropRect crop = state.range(2) ? ze::CropRect{0.25f, 0.25f, 0.5f, 0.5f} : ze::CropRect{};
  Bytes nv12;
  for (auto _ : state) {
    ze::region_to_nv12(screen, w, h, ze::screen_crop_region(crop, w, h), ow, oh, true, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_screen_ours)
    ->Args({1920, 1080, 0})
    ->Args({2560, 1440, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond);

#ifdef ZE_HAVE_LIBYUV
// The centred 16:9 cut, box-scaled to 640 x 360, then NV12.
void libyuv_cut_scale_nv12(const Bytes& argb, uint32_t w, uint32_t h, Bytes& scaled, Bytes& nv12) {
  const ze::PixelRegion cut = ze::centred_crop(w, h, 640, 360);
  const uint8_t* top = argb.data() + (size_t(cut.top) * w + cut.left) * 4;
  libyuv::ARGBScale(top, int(w * 4), int(cut.width), int(cut.height), scaled.data(), 640 * 4, 640, 360,
                    libyuv::kFilterBox);
  libyuv::ARGBToNV12(scaled.data(), 640 * 4, nv12.data(), 640, nv12.data() + 640 * 360, 640, 640, 360);
}

void BM_camera_yuyv_libyuv(benchmark::State& state) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const Bytes frame = yuyv_frame(w, h);
  Bytes argb(size_t(w) * h * 4), scaled(640 * 360 * 4), nv12(640 * 360 * 3 / 2);
  for (auto _ : state) {
    libyuv::YUY2ToARGB(frame.data(), int(w * 2), argb.data(), int(w * 4), int(w), int(h));
    libyuv_cut_scale_nv12(argb, w, h, scaled, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
}
void BM_camera_mjpeg_libyuv(benchmark::State& state) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const Bytes frame = mjpeg_frame(w, h);
  Bytes argb(size_t(w) * h * 4), scaled(640 * 360 * 4), nv12(640 * 360 * 3 / 2);
  for (auto _ : state) {
    libyuv::MJPGToARGB(frame.data(), frame.size(), argb.data(), int(w * 4), int(w), int(h), int(w), int(h));
    libyuv_cut_scale_nv12(argb, w, h, scaled, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_camera_yuyv_libyuv)->Args({1280, 720})->Args({640, 480})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_camera_mjpeg_libyuv)->Args({1280, 720})->Args({640, 480})->Unit(benchmark::kMillisecond);

void BM_screen_libyuv(benchmark::State& state) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const Bytes screen = bgrx_picture(w, h);
  const auto [ow, oh] = ze::fitted_screen_size(w, h);
  const ze::CropRect crop = state.range(2) ? ze::CropRect{0.25f, 0.25f, 0.5f, 0.5f} : ze::CropRect{};
  const ze::PixelRegion r = ze::screen_crop_region(crop, w, h);
  const bool same = r.width == ow && r.height == oh;
  Bytes scaled(size_t(ow) * oh * 4), nv12(size_t(ow) * oh * 3 / 2);
  for (auto _ : state) {
    const uint8_t* from = screen.data() + (size_t(r.top) * w + r.left) * 4;
    if (!same) {
      // A box for shrinking; growing repeats pixels, as our boxes of one pixel do.
      libyuv::ARGBScale(from, int(w * 4), int(r.width), int(r.height), scaled.data(), int(ow * 4), int(ow),
                        int(oh), r.width > ow ? libyuv::kFilterBox : libyuv::kFilterNone);
      from = scaled.data();
    }
    libyuv::ARGBToNV12(from, int((same ? w : ow) * 4), nv12.data(), int(ow), nv12.data() + size_t(ow) * oh,
                       int(ow), int(ow), int(oh));
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_screen_libyuv)
    ->Args({1920, 1080, 0})
    ->Args({2560, 1440, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
