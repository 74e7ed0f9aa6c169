#pragma once
// The own camera in a meeting: the "kamera" thread opens one camera, answers
// once whether that worked, then turns every frame into a 640 x 360 NV12
// picture centred and cut to that shape, leaving only the newest one in a
// slot for the meeting to take.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "host/encoder.h"
#include "media/meetvideo.h"
#include "platform/camera.h"

namespace ze {

// A one-picture hand-over: the writer replaces, the reader takes out.
class FrameSlot {
 public:
  void put(Nv12Frame frame) {
    std::lock_guard lock(mutex_);
    frame_ = std::move(frame);
  }
  std::optional<Nv12Frame> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frame_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Nv12Frame> frame_;
};

// A running message of a capture thread; the thread never clears it.
class StatusText {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// What a capture thread and its handle share; it lives as long as either.
struct CaptureShared {
  FrameSlot frame;
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> stop{false};
  StatusText status;
};

// A capture thread's one answer to its starter. A starter that stops
// waiting marks it abandoned, and the thread's answer is then refused.
template <class T>
class StartAnswer {
 public:
  // False when the starter gave up: the thread then closes what it opened.
  bool give(Result<T> value) {
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return false;
      value_ = std::move(value);
    }
    ready_.notify_all();
    return true;
  }
  // The answer, or none after the wait (the answer is abandoned then).
  std::optional<Result<T>> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return value_.has_value(); })) {
      abandoned_ = true;
      return std::nullopt;
    }
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<T>> value_;
  bool abandoned_ = false;
};

// Keeps a thread whose starter stopped waiting for its answer; it ends on
// its own once its device has opened or failed, and is joined at exit.
void keep_late_thread(std::thread thread);

// The handle of a running camera thread. Dropping it stops the thread and
// waits for it to finish the frame in hand.
class CameraThread {
 public:
  CameraThread(std::string info, std::shared_ptr<CaptureShared> shared, std::thread thread);
  CameraThread(CameraThread&&) = default;
  CameraThread& operator=(CameraThread&&) = delete;
  ~CameraThread();

  std::string info;  // "NAME (WxH -> 640x360)"
  uint32_t width = 640;
  uint32_t height = 360;

  std::optional<Nv12Frame> take_frame() { return shared_->frame.take(); }
  uint64_t frames() const { return shared_->frames.load(std::memory_order_relaxed); }
  std::string status() const { return shared_->status.get(); }
  void stop() { shared_->stop.store(true, std::memory_order_relaxed); }

 private:
  std::shared_ptr<CaptureShared> shared_;
  std::thread thread_;
};

struct CameraThreadOptions {
  // The camera layer; the process's (camera_layer) when empty.
  std::shared_ptr<CameraLayer> layer;
  // How long the starter waits for the thread's answer.
  std::chrono::milliseconds answer_wait{15'000};
};

// choice: a camera index ("2", "+1") or a part of its name; none or blank
// for the first camera. Fails with "Kamera nicht zu oeffnen: ...",
// "Kamera startet nicht: ...", "Kamera antwortet nicht" or "Kamerafaden: ...".
Result<CameraThread> start_camera_thread(const std::optional<std::string>& choice,
                                         CameraThreadOptions options = {});

// The camera index a choice names, looked up in the layer's list for a name.
uint32_t choose_camera(const std::optional<std::string>& choice, CameraLayer& layer);

// RGB24 of the source size, cut centred to the target's shape and boxed to
// the target size, as NV12 into out. False (out untouched) for a side below
// 2 or an input shorter than the picture.
bool crop_scale_rgb(std::span<const uint8_t> rgb, uint32_t src_width, uint32_t src_height, uint32_t width,
                    uint32_t height, std::vector<uint8_t>& out);

// The centred cut of a source to the target's shape (sides at least 2).
PixelRegion centred_crop(uint32_t src_width, uint32_t src_height, uint32_t width, uint32_t height);

// A camera frame as R, G, B, X pixels (rows packed) into out, its
// allocation kept: MJPEG through libjpeg-turbo, YUYV and NV12 by the BT.601
// limited-range formulas. An unreadable frame gives the reason.
Status decode_camera_frame(const CameraFrame& frame, std::vector<uint8_t>& out);

// One camera frame to the thread's 640 x 360 NV12 picture: decode, then
// crop_scale_rgb's cut and boxes straight from the decoded pixels (pixels
// is the caller's scratch, kept from frame to frame). False for a picture
// with a side below 2.
Result<bool> camera_frame_to_nv12(const CameraFrame& frame, std::vector<uint8_t>& pixels, uint32_t width,
                                  uint32_t height, std::vector<uint8_t>& out);

struct MeetingDeviceLists {
  std::vector<std::string> audio;
  std::vector<std::string> cameras;
};

// (name, index as text) of every camera the layer lists; empty on failure.
std::vector<std::pair<std::string, std::string>> list_cameras(CameraLayer& layer);
std::vector<std::pair<std::string, std::string>> list_cameras();
// Microphones and the system's camera names, for the device menus.
MeetingDeviceLists list_meeting_devices();

}  // namespace ze
