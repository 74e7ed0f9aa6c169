#include "media/meetcam.h"

#include <fmt/format.h>
#include <pthread.h>
#include <turbojpeg.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <limits>

#include "audio/session_audio.h"
#include "picture/h264.h"

namespace ze {

namespace {

using namespace std::chrono_literals;

// Threads whose starter stopped waiting for their answer: they end on their
// own once their camera has opened (or failed to), and are joined at exit.
class LateThreads {
 public:
  void keep(std::thread t) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(t));
  }
  ~LateThreads() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Trims Unicode white space and lower-cases, for matching camera names.
icu::UnicodeString folded(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  int32_t begin = 0, end = s.length();
  while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin && u_isUWhiteSpace(s.char32At(s.moveIndex32(end, -1)))) end = s.moveIndex32(end, -1);
  icu::UnicodeString trimmed(s, begin, end - begin);
  trimmed.toLower(icu::Locale::getRoot());
  return trimmed;
}

// A decimal index, led by at most one '+', that fits 32 bits.
std::optional<uint32_t> camera_index(const icu::UnicodeString& text) {
  std::string s;
  text.toUTF8String(s);
  if (s.starts_with('+')) s.erase(0, 1);
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const uint64_t v = std::stoull(s);
  if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return uint32_t(v);
}

void camera_thread(std::optional<std::string> choice, std::shared_ptr<CameraLayer> layer,
                   std::shared_ptr<CaptureShared> shared, std::shared_ptr<StartAnswer<std::string>> answer) {
  pthread_setname_np(pthread_self(), "kamera");
  constexpr uint32_t kWidth = 640, kHeight = 360, kFps = 30;
  const uint32_t index = choose_camera(choice, *layer);
  auto device = layer->open(index, kWidth, kHeight, kFps);
  if (!device) {
    answer->give(fail(fmt::format("Kamera nicht zu oeffnen: {}", device.error())));
    return;
  }
  if (auto started = (*device)->start(); !started) {
    answer->give(fail(fmt::format("Kamera startet nicht: {}", started.error())));
    return;
  }
  const CameraFormat format = (*device)->format();
  const std::string info =
      fmt::format("{} ({}x{} -> {}x{})", (*device)->name(), format.width, format.height, kWidth, kHeight);
  if (!answer->give(info)) return;  // the device closes with its handle

  std::vector<uint8_t> pixels, nv12;
  while (!shared->stop.load(std::memory_order_relaxed)) {
    auto frame = (*device)->next_frame();
    if (!frame) {
      shared->status.set(fmt::format("Kamera liefert nichts: {}", frame.error()));
      std::this_thread::sleep_for(200ms);
      continue;
    }
    auto made = camera_frame_to_nv12(*frame, pixels, kWidth, kHeight, nv12);
    if (!made) {
      shared->status.set(fmt::format("Bild nicht lesbar: {}", made.error()));
      continue;
    }
    if (!*made) continue;  // a picture too small to use
    shared->frames.fetch_add(1, std::memory_order_relaxed);
    shared->frame.put({nv12, kWidth, kHeight});
  }
  (*device)->stop();
}

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

Status decode_jpeg(const CameraFrame& frame, std::vector<uint8_t>& out) {
  // One decompressor per thread: the camera thread decodes every frame.
  thread_local std::unique_ptr<void, TjDeleter> handle(tjInitDecompress());
  if (!handle) return fail("JPEG-Dekodierer nicht verfuegbar");
  if (frame.bytes.empty() || frame.bytes.size() > std::numeric_limits<unsigned long>::max())
    return fail("JPEG: leeres Bild");
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(handle.get(), frame.bytes.data(), frame.bytes.size(), &w, &h, &sub, &space) != 0)
    return fail(fmt::format("JPEG: {}", tjGetErrorStr2(handle.get())));
  if (uint32_t(w) != frame.width || uint32_t(h) != frame.height)
    return fail(fmt::format("JPEG ist {}x{} statt {}x{}", w, h, frame.width, frame.height));
  out.resize(size_t(w) * size_t(h) * 4);
  // A warning (a frame cut short, stray bytes) still gives the whole picture.
  if (tjDecompress2(handle.get(), frame.bytes.data(), frame.bytes.size(), out.data(), w, 0, h, TJPF_RGBX,
                    0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING)
    return fail(fmt::format("JPEG: {}", tjGetErrorStr2(handle.get())));
  return {};
}

// A YUYV frame of exactly twice the target's sides: the cut is the whole
// frame and every box 2 x 2, so each pair of rows is converted and halved in
// one pass, straight into the NV12 conversion (rows kept in scratch).
void halved_yuyv_to_nv12(const CameraFrame& frame, std::vector<uint8_t>& scratch, uint32_t width,
                         uint32_t height, std::vector<uint8_t>& out) {
  const size_t row_bytes = size_t(width) * 4, src_row_bytes = size_t(frame.width) * 2;
  scratch.resize(row_bytes * 2);
  rows_to_nv12(
      [&](uint32_t y) {
        uint8_t* row = scratch.data() + (y % 2) * row_bytes;  // the row before stays as it was
        const uint8_t* top = frame.bytes.data() + size_t(2 * y) * src_row_bytes;
        yuyv_halved_row(top, top + src_row_bytes, width, row);
        return row;
      },
      PixelOrder::Rgba, width, height, out);
}

// A YUYV frame whose cut has the target's size: each row of the cut is
// converted as the NV12 conversion asks for it (rows kept in scratch).
void unscaled_yuyv_to_nv12(const CameraFrame& frame, const PixelRegion& crop, std::vector<uint8_t>& scratch,
                           std::vector<uint8_t>& out) {
  const size_t row_bytes = size_t(frame.width) * 4, src_row_bytes = size_t(frame.width) * 2;
  scratch.resize(row_bytes * 2);
  rows_to_nv12(
      [&](uint32_t y) {
        uint8_t* row = scratch.data() + (y % 2) * row_bytes;  // the row before stays as it was
        yuyv_rows_to_rgba(frame.bytes.data() + size_t(crop.top + y) * src_row_bytes, frame.width, 0, 1, row);
        return row + size_t(crop.left) * 4;
      },
      PixelOrder::Rgba, crop.width, crop.height, out);
}

}  // namespace

void keep_late_thread(std::thread thread) {
  static LateThreads threads;
  threads.keep(std::move(thread));
}

CameraThread::CameraThread(std::string info_text, std::shared_ptr<CaptureShared> shared, std::thread thread)
    : info(std::move(info_text)), shared_(std::move(shared)), thread_(std::move(thread)) {}

CameraThread::~CameraThread() {
  if (!shared_) return;  // moved from
  stop();
  if (thread_.joinable()) thread_.join();
}

uint32_t choose_camera(const std::optional<std::string>& choice, CameraLayer& layer) {
  if (!choice) return 0;
  const icu::UnicodeString wanted = folded(*choice);
  if (wanted.isEmpty()) return 0;
  if (auto index = camera_index(wanted)) return *index;
  auto cameras = layer.cameras();
  if (!cameras) return 0;
  for (const auto& camera : *cameras) {
    const icu::UnicodeString name = folded(camera.name);
    if (name.indexOf(wanted) >= 0 || wanted.indexOf(name) >= 0) return camera.index;
  }
  return 0;
}

Result<CameraThread> start_camera_thread(const std::optional<std::string>& choice,
                                         CameraThreadOptions options) {
  std::shared_ptr<CameraLayer> layer = options.layer ? options.layer : camera_layer();
  auto shared = std::make_shared<CaptureShared>();
  auto answer = std::make_shared<StartAnswer<std::string>>();
  std::thread thread;
  try {
    thread = std::thread(camera_thread, choice, layer, shared, answer);
  } catch (const std::system_error& e) {
    return fail(fmt::format("Kamerafaden: {}", e.what()));
  }
  auto value = answer->wait(options.answer_wait);
  if (!value) {
    shared->stop.store(true, std::memory_order_relaxed);
    keep_late_thread(std::move(thread));
    return fail("Kamera antwortet nicht");
  }
  if (!*value) {
    thread.join();  // it ends right after an error answer
    return fail(value->error());
  }
  return CameraThread(std::move(**value), std::move(shared), std::move(thread));
}

PixelRegion centred_crop(uint32_t src_width, uint32_t src_height, uint32_t width, uint32_t height) {
  const uint64_t sw = src_width, sh = src_height, tw = std::max(width, 1u), th = std::max(height, 1u);
  uint64_t cw = sw, ch = sh;
  if (sw * th > sh * tw)
    cw = sh * tw / th;
  else
    ch = sw * th / tw;
  cw = std::min(std::max<uint64_t>(cw, 2), sw);
  ch = std::min(std::max<uint64_t>(ch, 2), sh);
  return {uint32_t((sw - cw) / 2), uint32_t((sh - ch) / 2), uint32_t(cw), uint32_t(ch)};
}

bool crop_scale_rgb(std::span<const uint8_t> rgb, uint32_t src_width, uint32_t src_height, uint32_t width,
                    uint32_t height, std::vector<uint8_t>& out) {
  if (src_width < 2 || src_height < 2 || width < 2 || height < 2) return false;
  if (rgb.size() / 3 / src_width < src_height) return false;
  const PixelRegion crop = centred_crop(src_width, src_height, width, height);
  // Box bounds per target column and row: begin .. end, end at least begin + 1.
  auto bounds = [](uint64_t start, uint64_t extent, uint64_t count, uint64_t i) {
    const uint64_t begin = start + extent * i / count;
    const uint64_t end = std::max(begin + 1, start + extent * (i + 1) / count);
    return std::pair{begin, end};
  };
  std::vector<uint8_t> boxed(size_t(width) * height * 3);
  for (uint32_t j = 0; j < height; ++j) {
    const auto [y0, y1] = bounds(crop.top, crop.height, height, j);
    for (uint32_t i = 0; i < width; ++i) {
      const auto [x0, x1] = bounds(crop.left, crop.width, width, i);
      uint64_t sum[3] = {0, 0, 0};
      for (uint64_t y = y0; y < std::min<uint64_t>(y1, src_height); ++y)
        for (uint64_t x = x0; x < std::min<uint64_t>(x1, src_width); ++x)
          for (int k = 0; k < 3; ++k) sum[k] += rgb[(y * src_width + x) * 3 + k];
      const uint64_t n = (std::min<uint64_t>(y1, src_height) - y0) * (std::min<uint64_t>(x1, src_width) - x0);
      for (int k = 0; k < 3; ++k)
        boxed[(size_t(j) * width + i) * 3 + k] = uint8_t(sum[k] / std::max<uint64_t>(n, 1));
    }
  }
  rgb_to_nv12(boxed, width, height, out);
  return true;
}

Status decode_camera_frame(const CameraFrame& frame, std::vector<uint8_t>& out) {
  const uint64_t pixels = uint64_t(frame.width) * frame.height;
  if (frame.width == 0 || frame.height == 0 || pixels > (uint64_t(1) << 28))
    return fail(fmt::format("unbrauchbare Bildgroesse {}x{}", frame.width, frame.height));
  switch (frame.pixels) {
    case CameraPixels::Mjpeg:
      return decode_jpeg(frame, out);
    case CameraPixels::Yuyv:
      if (!yuyv_to_rgba(frame.bytes, frame.width, frame.height, out))
        return fail(fmt::format("YUYV-Bild unbrauchbar ({} Bytes fuer {}x{})", frame.bytes.size(),
                                frame.width, frame.height));
      return {};
    case CameraPixels::Nv12:
      if (!nv12_to_rgba(frame.bytes, frame.width, frame.height, frame.width, frame.height, out))
        return fail(fmt::format("NV12-Bild unbrauchbar ({} Bytes fuer {}x{})", frame.bytes.size(),
                                frame.width, frame.height));
      return {};
  }
  return fail("unbekanntes Bildformat");
}

Result<bool> camera_frame_to_nv12(const CameraFrame& frame, std::vector<uint8_t>& pixels, uint32_t width,
                                  uint32_t height, std::vector<uint8_t>& out) {
  const PixelRegion crop = centred_crop(frame.width, frame.height, width, height);
  const uint64_t yuyv_bytes = uint64_t(frame.width) * frame.height * 2;
  if (frame.pixels == CameraPixels::Yuyv && frame.bytes.size() >= yuyv_bytes && width >= 2 && height >= 2 &&
      uint64_t(frame.width) == 2 * uint64_t(width) && uint64_t(frame.height) == 2 * uint64_t(height)) {
    halved_yuyv_to_nv12(frame, pixels, width, height, out);
    return true;
  }
  const bool unscaled = crop.width == width && crop.height == height;
  if (frame.pixels == CameraPixels::Yuyv && frame.width % 2 == 0 && frame.bytes.size() >= yuyv_bytes &&
      unscaled && width >= 2 && height >= 2) {
    unscaled_yuyv_to_nv12(frame, crop, pixels, out);
    return true;
  }
  if (frame.pixels == CameraPixels::Yuyv && frame.width % 2 == 0 && frame.width >= 2 && frame.height >= 2 &&
      frame.bytes.size() >= yuyv_bytes && width >= 2 && height >= 2 && yuyv_bytes <= (uint64_t(1) << 29)) {
    // Rows are made as the scaler reaches them, while still in the cache,
    // and rows outside the cut are never made.
    pixels.resize(size_t(yuyv_bytes) * 2);
    uint32_t made = crop.top;
    region_to_nv12(pixels, frame.width, frame.height, crop, width, height, false, out, [&](uint32_t rows) {
      rows = std::min(rows, frame.height);
      if (rows <= made) return;
      yuyv_rows_to_rgba(frame.bytes.data(), frame.width, made, rows, pixels.data());
      made = rows;
    });
    return true;
  }
  if (auto decoded = decode_camera_frame(frame, pixels); !decoded) return fail(decoded.error());
  if (frame.width < 2 || frame.height < 2 || width < 2 || height < 2) return false;
  if (unscaled) {
    // The cut's rows go to the conversion where they lie.
    rows_to_nv12(
        [&](uint32_t y) { return pixels.data() + (size_t(crop.top + y) * frame.width + crop.left) * 4; },
        PixelOrder::Rgba, width, height, out);
    return true;
  }
  region_to_nv12(pixels, frame.width, frame.height, crop, width, height, false, out);
  return true;
}

std::vector<std::pair<std::string, std::string>> list_cameras(CameraLayer& layer) {
  std::vector<std::pair<std::string, std::string>> out;
  auto cameras = layer.cameras();
  if (!cameras) return out;
  for (const auto& c : *cameras) out.emplace_back(c.name, std::to_string(c.index));
  return out;
}

std::vector<std::pair<std::string, std::string>> list_cameras() {
  return list_cameras(*camera_layer());
}

MeetingDeviceLists list_meeting_devices() {
  return {list_input_devices(), system_camera_names()};
}

}  // namespace ze
