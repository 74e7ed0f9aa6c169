#include "media/meetschirm.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>

namespace ze {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct ScreenThread::Shared {
  CaptureShared capture;
  std::mutex crop_mutex;
  CropRect crop;
};

namespace {

constexpr uint32_t kMaxWidth = 1920, kMaxHeight = 1080, kFps = 15;
constexpr auto kFrameTime = std::chrono::milliseconds(std::max(1000 / kFps, 8u));
// A still screen is sent again after this long, so the encoder keeps going.
constexpr auto kRepeatAfter = 400ms;

struct Opened {
  std::string name;
  uint32_t width = 0, height = 0;
};

std::string monitor_name(uint64_t id) {
  const auto displays = list_displays();
  if (id < displays.size() && !displays[id].name.empty()) return displays[id].name;
  return fmt::format("Bildschirm {}", id + 1);
}

// Sleeps in small steps until the time or the stop flag; false on stop.
bool wait_until(SteadyClock::time_point until, const std::atomic<bool>& stop) {
  while (SteadyClock::now() < until) {
    if (stop.load(std::memory_order_relaxed)) return false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(until - SteadyClock::now(), 20ms));
  }
  return !stop.load(std::memory_order_relaxed);
}

// The monitor once more, tried until it opens, the time is up or stop.
std::unique_ptr<CaptureBackend> reopen(const ScreenThreadOptions& options, uint32_t index,
                                       const std::atomic<bool>& stop) {
  const auto give_up = SteadyClock::now() + options.reopen_for;
  while (!stop.load(std::memory_order_relaxed)) {
    if (auto backend = options.open(index)) return backend;
    if (SteadyClock::now() >= give_up) break;
    if (!wait_until(std::min(give_up, SteadyClock::now() + 250ms), stop)) break;
  }
  return nullptr;
}

// The held picture's crop boxed to the output size, into the slot.
void produce(CaptureBackend& backend, ScreenThread::Shared& shared, uint32_t width, uint32_t height,
             std::vector<uint8_t>& nv12) {
  CropRect crop;
  {
    std::lock_guard lock(shared.crop_mutex);
    crop = shared.crop;
  }
  const FrameView view = backend.frame();
  if (!view.data || view.width < 2 || view.height < 2 || width < 2 || height < 2) return;
  const std::span<const uint8_t> pixels(view.data, size_t(view.width) * view.height * 4);
  region_to_nv12(pixels, view.width, view.height, screen_crop_region(crop, view.width, view.height), width,
                 height, view.is_bgra, nv12);
  shared.capture.frames.fetch_add(1, std::memory_order_relaxed);
  shared.capture.frame.put({nv12, width, height});
}

void screen_thread(ScreenSource source, ScreenThreadOptions options,
                   std::shared_ptr<ScreenThread::Shared> shared,
                   std::shared_ptr<StartAnswer<Opened>> answer) {
  pthread_setname_np(pthread_self(), "meetschirm");
  if (source.kind != 0) {
    answer->give(fail("dieses Fenster laesst sich nicht aufnehmen"));
    return;
  }
  const auto index = uint32_t(std::min<uint64_t>(source.id, UINT32_MAX));
  std::unique_ptr<CaptureBackend> backend = options.open(index);
  if (!backend) {
    answer->give(fail("kein Bildschirm aufnehmbar"));
    return;
  }
  const auto [captured_w, captured_h] = backend->size();
  const auto [width, height] = fitted_screen_size(captured_w, captured_h);
  const std::string name = fmt::format("{} ({}x{} -> {}x{}, {})", monitor_name(source.id), captured_w,
                                       captured_h, width, height, backend->name());
  if (!answer->give(Opened{name, width, height})) return;

  std::atomic<bool>& stop = shared->capture.stop;
  std::vector<uint8_t> nv12;
  auto last_sent = SteadyClock::now() - 1s;
  uint32_t failures = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const GrabOutcome outcome = backend->grab(uint32_t(kFrameTime.count()));
    if (outcome == GrabOutcome::Lost) {
      ++failures;
      shared->capture.status.set(fmt::format("Aufnahme abgerissen ({}. Mal) - neu geoeffnet", failures));
      backend.reset();
      backend = reopen(options, index, stop);
      if (!backend) {
        if (!stop.load(std::memory_order_relaxed))
          shared->capture.status.set("Bildschirm nicht mehr aufnehmbar");
        return;
      }
      if (!wait_until(SteadyClock::now() + 120ms, stop)) return;
      continue;
    }
    if (outcome == GrabOutcome::Unchanged && SteadyClock::now() - last_sent < kRepeatAfter) continue;
    produce(*backend, *shared, width, height, nv12);
    last_sent = SteadyClock::now();
    // No more than the frame rate: the meeting sends 15 pictures a second.
    if (!wait_until(last_sent + kFrameTime, stop)) return;
  }
}

}  // namespace

std::pair<uint32_t, uint32_t> fitted_screen_size(uint32_t width, uint32_t height) {
  if (width < 2 || height < 2) return {2, 2};
  const double scale = std::min({double(kMaxWidth) / width, double(kMaxHeight) / height, 1.0});
  auto side = [&](uint32_t v) {
    uint32_t s = uint32_t(std::round(double(v) * scale)) & ~1u;
    return s <= 2 ? 2u : s;
  };
  return {side(width), side(height)};
}

PixelRegion screen_crop_region(const CropRect& crop, uint32_t width, uint32_t height) {
  auto unit = [](float v, float nan_value) { return std::isnan(v) ? nan_value : std::clamp(v, 0.0f, 1.0f); };
  const float w = float(width), h = float(height);
  const float left = std::min(w - 2.0f, unit(crop.x, 0.0f) * w);
  const float top = std::min(h - 2.0f, unit(crop.y, 0.0f) * h);
  const auto l = uint32_t(std::max(left, 0.0f)), t = uint32_t(std::max(top, 0.0f));
  const float rw = std::min(float(width - l), std::max(2.0f, unit(crop.w, 1.0f) * w));
  const float rh = std::min(float(height - t), std::max(2.0f, unit(crop.h, 1.0f) * h));
  return {l, t, uint32_t(rw), uint32_t(rh)};
}

ScreenThread::ScreenThread(ScreenSource src, std::string name_text, uint32_t w, uint32_t h,
                           std::shared_ptr<Shared> shared, std::thread thread)
    : source(src),
      name(std::move(name_text)),
      width(w),
      height(h),
      shared_(std::move(shared)),
      thread_(std::move(thread)) {}

ScreenThread::~ScreenThread() {
  if (!shared_) return;  // moved from
  stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<Nv12Frame> ScreenThread::take_frame() {
  return shared_->capture.frame.take();
}
uint64_t ScreenThread::frames() const {
  return shared_->capture.frames.load(std::memory_order_relaxed);
}
std::string ScreenThread::status() const {
  return shared_->capture.status.get();
}
void ScreenThread::set_crop(const CropRect& crop) {
  std::lock_guard lock(shared_->crop_mutex);
  shared_->crop = crop;
}
void ScreenThread::stop() {
  shared_->capture.stop.store(true, std::memory_order_relaxed);
}

Result<ScreenThread> start_screen_thread(ScreenSource source, ScreenThreadOptions options) {
  if (!options.open)
    options.open = [](uint32_t index) { return open_capturer(index, {}, CaptureWatch::Changes); };
  auto shared = std::make_shared<ScreenThread::Shared>();
  auto answer = std::make_shared<StartAnswer<Opened>>();
  std::thread thread;
  try {
    thread = std::thread(screen_thread, source, options, shared, answer);
  } catch (const std::system_error& e) {
    return fail(fmt::format("Bildschirmfaden: {}", e.what()));
  }
  auto value = answer->wait(options.answer_wait);
  if (!value) {
    shared->capture.stop.store(true, std::memory_order_relaxed);
    keep_late_thread(std::move(thread));
    return fail("Bildschirmaufnahme antwortet nicht");
  }
  if (!*value) {
    thread.join();  // it ends right after an error answer
    return fail(value->error());
  }
  return ScreenThread(source, std::move((*value)->name), (*value)->width, (*value)->height, std::move(shared),
                      std::move(thread));
}

}  // namespace ze
