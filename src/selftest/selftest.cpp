#include "selftest/selftest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "host/capture.h"
#include "host/encoder.h"
#include "host/video.h"
#include "picture/h264.h"
#include "picture/h264mac.h"

namespace ze {

namespace {

using Steady = std::chrono::steady_clock;

// Grabs wait at most this long for a new picture.
constexpr uint32_t kGrabWaitMs = 200;
// The scaler stage limits pictures to this width.
constexpr uint32_t kScalerWidth = 1920;
constexpr std::string_view kNoBackend = "kein Capture-Backend\n";
constexpr std::string_view kDecoderName = "libavcodec";

constexpr std::array<QualityProfile, 2> kProfiles = {{
    {"Fernwartung", 0, 1920, 2560},
    {"Spiel", kGameMode, 1280, 1920},
}};

// Whole microseconds since start; a clock that went back counts 0.
uint64_t micros_since(Steady::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

float avg_ms(uint64_t sum_us, uint64_t count) {
  return static_cast<float>(sum_us) / static_cast<float>(std::max<uint64_t>(count, 1)) / 1000.0f;
}

float kb(uint64_t bytes, uint64_t per) {
  return static_cast<float>(bytes) / static_cast<float>(std::max<uint64_t>(per, 1)) / 1024.0f;
}

// Data rate when every one of per units takes 1 / fps seconds.
float mbit_per_s(uint64_t bytes, uint64_t per, uint32_t fps) {
  const float seconds = static_cast<float>(std::max<uint64_t>(per, 1)) / static_cast<float>(fps);
  return static_cast<float>(bytes) * 8.0f / 1'000'000.0f / seconds;
}

template <class... A>
void line(std::string& out, fmt::format_string<A...> f, A&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
  out += '\n';
}

std::unique_ptr<CaptureBackend> open_display(const OpenCaptureFn& open) {
  return open ? open() : open_capturer(0);
}

// The backend's last picture as RGB24 of the target size, into out.
void scale_last_frame(const CaptureBackend& backend, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out) {
  FrameView f = backend.frame();
  std::span<const uint8_t> src;
  if (f.data) src = {f.data, std::size_t{f.width} * f.height * 4};
  bgra_to_rgb_scaled(src, f.width, f.height, width, height, f.is_bgra, out);
}

DeltaState fresh_delta_state(const ModeRates& rates) {
  DeltaState state;
  state.full_quality = rates.full_quality;
  state.tile_quality = rates.tile_quality;
  return state;
}

// ---- H.264 round trip -----------------------------------------------------

// What came back from decoding the units in order.
struct DecodeTally {
  uint64_t pictures = 0;
  uint64_t time_us = 0;
  std::optional<std::string> geometry;   // of the first picture
  std::optional<PictureError> compared;  // the first comparison made
  std::optional<std::string> error;      // decoding stopped here
};

void decode_unit(VtDecoder& decoder, const H264Unit& unit, const std::vector<std::vector<uint8_t>>& kept,
                 std::vector<uint8_t>& rgba, DecodeTally& t) {
  const auto start = Steady::now();
  auto picture = vt_decode_frame(decoder, unit.bytes, rgba);
  t.time_us += micros_since(start);
  if (!picture) {
    t.error = picture.error();
    return;
  }
  if (!*picture) return;
  const uint64_t k = t.pictures++;
  if (!t.geometry) {
    const PictureSize coded = vt_decoder_coded_size(decoder);
    t.geometry = fmt::format("Decoder-Geometrie: sichtbar {}x{}, intern {}x{} (Zeilenabstand {})",
                             (*picture)->width, (*picture)->height, coded.width, coded.height, coded.width);
  }
  const bool full_size = (*picture)->width == kSyntheticWidth && (*picture)->height == kSyntheticHeight;
  if (!t.compared && k < kept.size() && full_size) {
    t.compared = picture_error(kept[k], rgba, kSyntheticWidth, kSyntheticHeight);
  }
}

}  // namespace

const std::array<QualityProfile, 2>& quality_profiles() {
  return kProfiles;
}

std::string capture_backend_report() {
  // This platform has one capture path; both sections probe it.
  std::string out = "== DXGI Desktop Duplication ==\n";
  out += probe_capture_backend();
  out += "== X11 (Screenshot-Fallback) ==\n";
  out += probe_capture_backend();
  return out;
}

std::string gpu_scaler_self_test(uint32_t grabs, const OpenCaptureFn& open) {
  auto backend = open_display(open);
  if (!backend) return std::string(kNoBackend);
  auto [w, h] = backend->size();
  auto [tw, th] = fit_to_width(w, h, kScalerWidth);
  std::string out;
  line(out, "backend {} {}x{} -> {}x{}", backend->name(), w, h, tw, th);
  std::vector<uint8_t> rgb;
  for (uint32_t i = 0; i < grabs; ++i) {
    GrabOutcome outcome = backend->grab(kGrabWaitMs);
    if (outcome == GrabOutcome::Lost) break;
    if (outcome == GrabOutcome::Frame) scale_last_frame(*backend, tw, th, rgb);
  }
  line(out, "GPU-Scaler nicht verfuegbar (Fallback CPU)");
  return out;
}

void synthetic_picture(uint32_t index, std::vector<uint8_t>& rgb) {
  constexpr uint32_t W = kSyntheticWidth, H = kSyntheticHeight;
  rgb.resize(std::size_t{W} * H * 3);
  for (uint32_t y = 0; y < H; ++y) {
    uint8_t* row = rgb.data() + std::size_t{y} * W * 3;
    const auto green = static_cast<uint8_t>(y * 255 / H);
    for (uint32_t x = 0; x < W; ++x) {
      row[x * 3] = static_cast<uint8_t>(x * 255 / W);
      row[x * 3 + 1] = green;
      row[x * 3 + 2] = ((x / 8 + y / 8) % 2 == 0) ? 200 : 40;
    }
  }
  const uint32_t x0 = static_cast<uint32_t>((17ull * index) % W);
  const uint32_t y0 = static_cast<uint32_t>((11ull * index) % H);
  const uint32_t x1 = std::min(x0 + 160, W), y1 = std::min(y0 + 90, H);
  for (uint32_t y = y0; y < y1; ++y) {
    uint8_t* p = rgb.data() + (std::size_t{y} * W + x0) * 3;
    for (uint32_t x = x0; x < x1; ++x, p += 3) {
      p[0] = 250;
      p[1] = 250;
      p[2] = 40;
    }
  }
}

PictureError picture_error(std::span<const uint8_t> rgb, std::span<const uint8_t> rgba, uint32_t width,
                           uint32_t height) {
  const std::size_t pixels = std::size_t{width} * height;
  if (rgb.size() < pixels * 3 || rgba.size() < pixels * 4) return {255, 255};
  uint64_t sum = 0;
  uint32_t max = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const auto d = static_cast<uint32_t>(std::abs(int{rgb[i * 3 + c]} - int{rgba[i * 4 + c]}));
      sum += d;
      max = std::max(max, d);
    }
  }
  return {static_cast<double>(sum) / static_cast<double>(std::max<std::size_t>(pixels * 3, 1)), max};
}

std::string round_trip_verdict(uint64_t pictures, const std::optional<PictureError>& compared) {
  std::string out;
  if (compared) {
    line(out, "Bildfehler nach Encode+Decode: Mittel {:.2f}, Max {} (von 255)", compared->mean,
         compared->max);
  } else {
    line(out, "WARN: kein Bild konnte mit dem Original verglichen werden");
  }
  if (pictures == 0) {
    line(out, "FAIL: der Decoder hat kein Bild geliefert");
  } else if (!compared) {
    line(out, "FAIL: kein dekodiertes Bild ueberprueft");
  } else if (compared->mean > kMaxMeanError || compared->max > kMaxPixelError) {
    line(out, "FAIL: das dekodierte Bild weicht vom Original ab (erlaubt: Mittel {:.2f}, Max {})",
         kMaxMeanError, kMaxPixelError);
  } else {
    line(out, "OK");
  }
  return out;
}

std::string h264_self_test(uint32_t frames) {
  constexpr uint32_t kFps = 30, kBitRate = 10'000'000;
  auto encoder = vt_encoder_new(kSyntheticWidth, kSyntheticHeight, kFps, kBitRate);
  std::string out;
  if (!encoder) {
    line(out, "kein H.264 Encoder: {}", encoder.error());
    return out;
  }
  line(out, "encoder: {} ({}) {}x{} @{} fps, Ziel {} kbit/s", kH264EncoderName, kH264EncoderKind,
       kSyntheticWidth, kSyntheticHeight, kFps, kBitRate / 1000);
  VtDecoder decoder;
  line(out, "decoder: {}", kDecoderName);

  // Each unit is decoded as soon as it is made, so a long run holds one unit
  // at a time; the report still lists encoding before decoding.
  std::vector<uint8_t> rgb, nv12, rgba;
  std::vector<std::vector<uint8_t>> kept;
  uint64_t units = 0, keys = 0, bytes = 0, convert_us = 0, encode_us = 0;
  DecodeTally decoded;
  for (uint32_t i = 0; i < frames; ++i) {
    synthetic_picture(i, rgb);
    auto start = Steady::now();
    rgb_to_nv12(rgb, kSyntheticWidth, kSyntheticHeight, nv12);
    convert_us += micros_since(start);
    if (kept.size() < 4) kept.push_back(rgb);
    start = Steady::now();
    auto made = vt_encode_frame(*encoder, nv12);
    encode_us += micros_since(start);
    if (!made) {
      line(out, "encode fehlgeschlagen: {}", made.error());
      return out;
    }
    for (const H264Unit& unit : *made) {
      ++units;
      keys += unit.key ? 1 : 0;
      bytes += unit.bytes.size();
      if (!decoded.error) decode_unit(decoder, unit, kept, rgba, decoded);
    }
  }
  line(out, "{} Frames -> {} Einheiten ({} Keyframes), {:.1f} KB/Frame, {:.2f} Mbit/s bei {} fps", frames,
       units, keys, kb(bytes, units), mbit_per_s(bytes, units, kFps), kFps);
  line(out, "RGB->NV12 {:.2f} ms/Frame (CPU) | encode {:.2f} ms/Frame", avg_ms(convert_us, frames),
       avg_ms(encode_us, frames));
  if (units == 0) {
    line(out, "FAIL: der Encoder hat nichts geliefert");
    return out;
  }
  if (decoded.geometry) line(out, "{}", *decoded.geometry);
  if (decoded.error) {
    line(out, "decode fehlgeschlagen: {}", *decoded.error);
    return out;
  }
  line(out, "decode {} Bilder, {:.2f} ms/Bild", decoded.pictures, avg_ms(decoded.time_us, decoded.pictures));
  out += round_trip_verdict(decoded.pictures, decoded.compared);
  return out;
}

std::string delta_self_test(uint32_t grabs, const OpenCaptureFn& open) {
  std::string out;
  std::vector<uint8_t> rgb;
  for (const QualityProfile& profile : kProfiles) {
    auto backend = open_display(open);
    if (!backend) return std::string(kNoBackend);
    auto [w, h] = backend->size();
    auto [tw, th] = fit_to_width(w, h, profile.target_width);
    DeltaState state = fresh_delta_state(mode_rates(profile.mode));
    const auto wall = Steady::now();
    uint64_t processed = 0, unchanged = 0, sent = 0, keys = 0, bytes = 0;
    uint64_t capture_us = 0, scale_us = 0, encode_us = 0;
    for (uint32_t i = 0; i < grabs; ++i) {
      auto start = Steady::now();
      GrabOutcome outcome = backend->grab(kGrabWaitMs);
      if (outcome == GrabOutcome::Unchanged) {
        ++unchanged;
        continue;
      }
      if (outcome == GrabOutcome::Lost) break;
      capture_us += micros_since(start);
      start = Steady::now();
      scale_last_frame(*backend, tw, th, rgb);
      scale_us += micros_since(start);
      start = Steady::now();
      auto encoded = encode_delta_frame(state, rgb, tw, th);
      encode_us += micros_since(start);
      ++processed;
      if (encoded) {
        ++sent;
        keys += encoded->full ? 1 : 0;
        bytes += encoded->byte_count;
      }
    }
    const double seconds = std::max(static_cast<double>(micros_since(wall)) / 1e6, 0.001);
    const float capture = avg_ms(capture_us, processed), scale = avg_ms(scale_us, processed),
                encode = avg_ms(encode_us, processed);
    line(out, "{:<12} {} ({}x{} -> {}x{}) | {} Frames, {} unveraendert in {:.2f}s", profile.name,
         backend->name(), w, h, tw, th, processed, unchanged, seconds);
    line(out,
         "             capture {:.1f} ms | scale {:.1f} ms | encode {:.1f} ms => {:.1f} fps moeglich, {} "
         "gesendet "
         "({} Keyframes), {:.1f} KB/Frame",
         capture, scale, encode, 1000.0f / std::max(capture + scale + encode, 0.001f), sent, keys,
         kb(bytes, sent));
  }
  return out;
}

namespace {

// Sums of one profile's pipeline run.
struct PipelineTally {
  uint64_t processed = 0, unchanged = 0;
  uint64_t capture_us = 0, scale_us = 0, nv12_us = 0, encode_us = 0, jpeg_us = 0;
  uint64_t units = 0, keys = 0, h264_bytes = 0, sent = 0, jpeg_bytes = 0;
};

// Where the NV12 picture of the first frame came from, and how far a GPU
// picture lies from the CPU conversion of the same RGB picture.
void nv12_origin_line(std::string& out, bool from_gpu, const std::vector<uint8_t>& nv12,
                      const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
  if (!from_gpu) {
    line(out, "NV12 wird auf der CPU erzeugt (kein GPU-Scaler)");
    return;
  }
  std::vector<uint8_t> cpu;
  rgb_to_nv12(rgb, width, height, cpu);
  if (cpu.size() != nv12.size()) return;
  uint64_t sum = 0;
  uint32_t max = 0;
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    const auto d = static_cast<uint32_t>(std::abs(int{cpu[i]} - int{nv12[i]}));
    sum += d;
    max = std::max(max, d);
  }
  const double mean = static_cast<double>(sum) / static_cast<double>(std::max<std::size_t>(cpu.size(), 1));
  line(out,
       "NV12 kommt von der GPU | Abweichung zur CPU-Konvertierung: Mittel {:.2f}, Max {} (Y-Ebene {} Byte)",
       mean, max, std::size_t{width} * height);
}

void pipeline_summary(std::string& out, const PipelineTally& t, uint32_t fps) {
  const uint64_t k = t.processed;
  const float nv12 = avg_ms(t.nv12_us, k), encode = avg_ms(t.encode_us, k);
  line(out, "{} Frames, {} unveraendert | capture {:.2f} ms | scale {:.2f} ms", t.processed, t.unchanged,
       avg_ms(t.capture_us, k), avg_ms(t.scale_us, k));
  line(out,
       "H.264 : RGB->NV12 {:.2f} ms + encode {:.2f} ms = {:.2f} ms/Frame | {} Einheiten ({} Key), {:.1f} "
       "KB/Frame, "
       "{:.2f} Mbit/s bei {} fps",
       nv12, encode, nv12 + encode, t.units, t.keys, kb(t.h264_bytes, t.units),
       mbit_per_s(t.h264_bytes, t.units, fps), fps);
  line(out, "JPEG  : encode {:.2f} ms/Frame | {} gesendet, {:.1f} KB/Frame, {:.2f} Mbit/s bei {} fps",
       avg_ms(t.jpeg_us, k), t.sent, kb(t.jpeg_bytes, t.sent), mbit_per_s(t.jpeg_bytes, t.sent, fps), fps);
  if (t.h264_bytes > 0 && t.jpeg_bytes > 0) {
    line(
        out, "=> H.264 braucht {:.2f}x der JPEG-Datenmenge und {:.2f}x der Encode-Zeit",
        static_cast<double>(t.h264_bytes) / static_cast<double>(t.jpeg_bytes),
        static_cast<double>(t.nv12_us + t.encode_us) / static_cast<double>(std::max<uint64_t>(t.jpeg_us, 1)));
  }
}

}  // namespace

std::string video_pipeline_self_test(uint32_t grabs, const OpenCaptureFn& open) {
  std::string out;
  std::vector<uint8_t> nv12;
  for (const QualityProfile& profile : kProfiles) {
    auto backend = open_display(open);
    if (!backend) return std::string(kNoBackend);
    const ModeRates rates = mode_rates(profile.mode);
    auto [w, h] = backend->size();
    auto [tw, th] = fit_to_width(w, h, profile.target_width);
    line(out, "== {} == {} {}x{} -> {}x{} @{} fps", profile.name, backend->name(), w, h, tw, th,
         rates.frame_rate);
    auto encoder = vt_encoder_new(tw, th, rates.frame_rate, rates.bit_rate);
    if (!encoder) {
      line(out, "kein H.264 Encoder: {}", encoder.error());
      continue;
    }
    line(out, "encoder {} ({})", kH264EncoderName, kH264EncoderKind);
    DeltaState state = fresh_delta_state(rates);
    PipelineTally t;
    for (uint32_t i = 0; i < grabs; ++i) {
      auto start = Steady::now();
      GrabOutcome outcome = backend->grab(kGrabWaitMs);
      if (outcome == GrabOutcome::Unchanged) {
        ++t.unchanged;
        continue;
      }
      if (outcome == GrabOutcome::Lost) break;
      t.capture_us += micros_since(start);
      start = Steady::now();
      std::vector<uint8_t> rgb = grab_rgb(*backend, tw, th);
      t.scale_us += micros_since(start);
      ++t.processed;
      start = Steady::now();
      const bool from_gpu = grab_nv12(*backend, tw, th, nv12);
      t.nv12_us += micros_since(start);
      if (t.processed == 1) nv12_origin_line(out, from_gpu, nv12, rgb, tw, th);
      start = Steady::now();
      auto units = vt_encode_frame(*encoder, nv12);
      t.encode_us += micros_since(start);
      if (!units) {
        line(out, "encode: {}", units.error());
        break;
      }
      for (const H264Unit& unit : *units) {
        ++t.units;
        t.keys += unit.key ? 1 : 0;
        t.h264_bytes += unit.bytes.size();
      }
      start = Steady::now();
      auto jpeg = encode_delta_frame(state, rgb, tw, th);
      t.jpeg_us += micros_since(start);
      if (jpeg) {
        ++t.sent;
        t.jpeg_bytes += jpeg->byte_count;
      }
    }
    pipeline_summary(out, t, rates.frame_rate);
  }
  return out;
}

}  // namespace ze
