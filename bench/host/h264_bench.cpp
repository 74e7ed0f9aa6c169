// Per-picture H.264 encode and decode at session sizes, with bare x264 and
// bare libavcodec on the same pictures and settings beside ours.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "picture/h264.h"
#include "picture/h264mac.h"
#include "picture/sidebyside.h"

#ifdef ZE_HAVE_LIBYUV
#include <libyuv/convert_argb.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

namespace {

constexpr uint32_t kFrameRate = 60;
constexpr uint32_t kBitRate = 12'000'000;
constexpr int kPictures = 30;

// A desktop-like picture: colour bars, a text-like stripe pattern and a
// square moving over them, converted to NV12 like a captured screen.
std::vector<std::vector<uint8_t>> moving_pictures(uint32_t w, uint32_t h) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int f = 0; f < kPictures; ++f) {
    const uint32_t side = h / 6, left = (uint32_t(f) * 23) % (w - side), top = h / 3;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        const bool square = x >= left && x < left + side && y >= top && y < top + side;
        const bool glyph = (y / 12) % 3 == 0 && ((x * 7 + y * 3) % 11) < 4;
        const uint8_t bar = uint8_t(((x + uint32_t(f) * 4) / 80 % 6) * 40);
        p[0] = square ? 255 : glyph ? 20 : uint8_t(200 - bar);
        p[1] = square ? 255 : glyph ? 20 : uint8_t(80 + bar / 2);
        p[2] = square ? 255 : glyph ? 20 : bar;
      }
    std::vector<uint8_t> nv12;
    ze::rgb_to_nv12(rgb, w, h, nv12);
    out.push_back(std::move(nv12));
  }
  return out;
}

// A still desktop (grey, rows of text-like stripes) with a 200x200 square
// crossing it 8 pixels a picture: what a small moving thing on a screen
// gives the coder to do.
std::vector<std::vector<uint8_t>> small_square_pictures(uint32_t w, uint32_t h) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int f = 0; f < kPictures; ++f) {
    const uint32_t side = 200, left = (uint32_t(f) * 8) % (w - side), top = h / 3;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        const bool square = x >= left && x < left + side && y >= top && y < top + side;
        const bool glyph = (y / 12) % 3 == 0 && ((x * 7 + y * 3) % 11) < 4;
        p[0] = square ? 250 : glyph ? 20 : 90;
        p[1] = square ? 200 : glyph ? 20 : 90;
        p[2] = square ? 0 : glyph ? 20 : 90;
      }
    std::vector<uint8_t> nv12;
    ze::rgb_to_nv12(rgb, w, h, nv12);
    out.push_back(std::move(nv12));
  }
  return out;
}

using Pictures = std::vector<std::vector<uint8_t>> (*)(uint32_t, uint32_t);

void our_encode(benchmark::State& state, Pictures make) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto pictures = make(w, h);
  auto enc = ze::vt_encoder_new(w, h, kFrameRate, kBitRate);
  if (!enc) return state.SkipWithError(enc.error().c_str());
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto units = ze::vt_encode_frame(*enc, pictures[i++ % pictures.size()]);
    if (!units) return state.SkipWithError(units.error().c_str());
    for (auto& u : *units) bytes += u.bytes.size();
  }
  state.counters["kB/picture"] = double(bytes) / 1024 / double(state.iterations());
}

void BM_OurEncode(benchmark::State& state) {
  our_encode(state, moving_pictures);
}
void BM_OurEncodeSmallSquare(benchmark::State& state) {
  our_encode(state, small_square_pictures);
}

// x264 alone with the settings our encoder uses, fed the same NV12 bytes.
void bare_x264_encode(benchmark::State& state, Pictures make) {
  const auto w = int(state.range(0)), h = int(state.range(1));
  const auto pictures = make(uint32_t(w), uint32_t(h));
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_NONE;
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_NV12;
  // Slices side by side for a large picture, as our encoder codes it.
  p.i_threads = w * h >= 640 * 480 ? int(ze::picture_cores()) : 1;
  p.b_sliced_threads = p.i_threads > 1;
  p.i_fps_num = kFrameRate;
  p.i_fps_den = 1;
  p.i_keyint_max = 2 * kFrameRate;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = kBitRate / 1000;
  p.b_repeat_headers = 1;
  x264_param_apply_profile(&p, "baseline");
  x264_t* x = x264_encoder_open(&p);
  if (!x) return state.SkipWithError("x264_encoder_open");
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_NV12, w, h);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& src = pictures[i % pictures.size()];
    std::memcpy(pic.img.plane[0], src.data(), size_t(w) * h);
    std::memcpy(pic.img.plane[1], src.data() + size_t(w) * h, size_t(w) * h / 2);
    pic.i_pts = int64_t(i++);
    x264_nal_t* nals;
    int count;
    bytes += size_t(std::max(0, x264_encoder_encode(x, &nals, &count, &pic, &out)));
  }
  state.counters["kB/picture"] = double(bytes) / 1024 / double(state.iterations());
  x264_picture_clean(&pic);
  x264_encoder_close(x);
}

void BM_BareX264Encode(benchmark::State& state) {
  bare_x264_encode(state, moving_pictures);
}
void BM_BareX264EncodeSmallSquare(benchmark::State& state) {
  bare_x264_encode(state, small_square_pictures);
}

std::vector<ze::H264Unit> encoded_stream(uint32_t w, uint32_t h) {
  std::vector<ze::H264Unit> units;
  auto enc = ze::vt_encoder_new(w, h, kFrameRate, kBitRate);
  for (const auto& pic : moving_pictures(w, h)) {
    auto encoded = vt_encode_frame(*enc, pic);
    for (auto& u : *encoded) units.push_back(std::move(u));
  }
  return units;
}

// Ours: Annex B in, RGBA out. The stream starts with its IDR, so cycling
// through it stays decodable.
void BM_OurDecode(benchmark::State& state) {
  const auto units = encoded_stream(uint32_t(state.range(0)), uint32_t(state.range(1)));
  ze::VtDecoder dec;
  std::vector<uint8_t> rgba;
  size_t i = 0;
  for (auto _ : state) {
    auto r = ze::vt_decode_frame(dec, units[i++ % units.size()].bytes, rgba);
    if (!r || !r->has_value()) return state.SkipWithError("no picture");
  }
}

// libavcodec alone on the same Annex B units, planar YUV out, no conversion.
void BM_BareAvcodecDecode(benchmark::State& state) {
  const auto units = encoded_stream(uint32_t(state.range(0)), uint32_t(state.range(1)));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Slice threads as our decoder uses them.
  ctx->thread_count = int(ze::picture_cores());
  ctx->thread_type = FF_THREAD_SLICE;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t i = 0;
  for (auto _ : state) {
    const auto& u = units[i++ % units.size()].bytes;
    av_new_packet(pkt, int(u.size()));
    std::memcpy(pkt->data, u.data(), u.size());
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    if (avcodec_receive_frame(ctx, frame) < 0) return state.SkipWithError("no picture");
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

#ifdef ZE_HAVE_LIBYUV
// The floor for ours: the bare decode and the library's I420 to R, G, B, A
// conversion into one buffer kept across pictures.
void BM_BareAvcodecDecodeToABGR(benchmark::State& state) {
  const auto units = encoded_stream(uint32_t(state.range(0)), uint32_t(state.range(1)));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Slice threads as our decoder uses them.
  ctx->thread_count = int(ze::picture_cores());
  ctx->thread_type = FF_THREAD_SLICE;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> rgba(size_t(state.range(0)) * size_t(state.range(1)) * 4);
  size_t i = 0;
  for (auto _ : state) {
    const auto& u = units[i++ % units.size()].bytes;
    av_new_packet(pkt, int(u.size()));
    std::memcpy(pkt->data, u.data(), u.size());
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    if (avcodec_receive_frame(ctx, frame) < 0) return state.SkipWithError("no picture");
    libyuv::I420ToABGR(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                       frame->linesize[2], rgba.data(), frame->width * 4, frame->width, frame->height);
    benchmark::DoNotOptimize(rgba.data());
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}
#endif

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_OurEncode)->Apply(sizes);
BENCHMARK(BM_BareX264Encode)->Apply(sizes);
// The coder's slices run on threads of their own: the CPU column counts the
// whole process, which is what the host pays for the square.
BENCHMARK(BM_OurEncodeSmallSquare)
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_BareX264EncodeSmallSquare)
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_OurDecode)->Apply(sizes);
BENCHMARK(BM_BareAvcodecDecode)->Apply(sizes);
#ifdef ZE_HAVE_LIBYUV
BENCHMARK(BM_BareAvcodecDecodeToABGR)->Apply(sizes);
#endif

}  // namespace
