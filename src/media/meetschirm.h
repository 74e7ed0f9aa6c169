#pragma once
// Sharing a monitor in a meeting: the "meetschirm" thread captures one
// monitor, cuts out the region the meeting wants (the crop), boxes it to a
// size fixed at the start and leaves the newest picture as NV12 in a slot.
// When capturing fails (the X server went away) it opens the monitor again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/result.h"
#include "host/capture.h"
#include "host/encoder.h"
#include "media/meetcam.h"

namespace ze {

struct ScreenSource {
  uint32_t kind = 0;  // 0 monitor, 1 window
  uint64_t id = 0;    // for a monitor its index in display order
};

// Fractions of the captured monitor.
struct CropRect {
  float x = 0.0f;
  float y = 0.0f;
  float w = 1.0f;
  float h = 1.0f;
};

class ScreenThread {
 public:
  struct Shared;
  ScreenThread(ScreenSource source, std::string name, uint32_t width, uint32_t height,
               std::shared_ptr<Shared> shared, std::thread thread);
  ScreenThread(ScreenThread&&) = default;
  ScreenThread& operator=(ScreenThread&&) = delete;
  // Stops the thread and waits for it to finish the picture in hand.
  ~ScreenThread();

  ScreenSource source;
  std::string name;  // "MONITOR (WxH -> wxh, BACKEND)"
  uint32_t width = 0;
  uint32_t height = 0;

  std::optional<Nv12Frame> take_frame();
  uint64_t frames() const;
  std::string status() const;
  void set_crop(const CropRect& crop);
  void stop();

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

struct ScreenThreadOptions {
  // Opens the monitor at a display index; open_capturer when empty.
  std::function<std::unique_ptr<CaptureBackend>(uint32_t)> open;
  // How long the starter waits for the thread's answer.
  std::chrono::milliseconds answer_wait{10'000};
  // How long a lost monitor is tried again before the thread gives up.
  std::chrono::milliseconds reopen_for{10'000};
};

// Fails with "dieses Fenster laesst sich nicht aufnehmen", "kein Bildschirm
// aufnehmbar", "Bildschirmaufnahme antwortet nicht" or "Bildschirmfaden: ...".
Result<ScreenThread> start_screen_thread(ScreenSource source, ScreenThreadOptions options = {});

// The picture size sent for a monitor: at most 1920 x 1080, never enlarged,
// the shape kept, both sides even and at least 2.
std::pair<uint32_t, uint32_t> fitted_screen_size(uint32_t width, uint32_t height);

// The pixels of a width x height monitor that the crop covers (values
// outside 0..1 clamped, the region at least 2 x 2).
PixelRegion screen_crop_region(const CropRect& crop, uint32_t width, uint32_t height);

}  // namespace ze
