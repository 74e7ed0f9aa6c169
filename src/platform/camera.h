#pragma once
// The camera layer: cameras as the system lists them and one opened camera
// that delivers frames in its own pixel format. The real layer speaks Video4Linux2 (through
// libv4l2); tests put a fake in its place, so the backend is chosen at run
// time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace ze {

enum class CameraPixels : uint8_t { Mjpeg, Yuyv, Nv12 };

struct CameraEntry {
  std::string name;
  uint32_t index = 0;  // what open takes
};

struct CameraFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  CameraPixels pixels = CameraPixels::Nv12;
};

struct CameraFrame {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  CameraPixels pixels = CameraPixels::Nv12;
};

// One opened camera. Destroying it stops the stream and closes the device.
class CameraDevice {
 public:
  virtual ~CameraDevice() = default;
  virtual std::string name() const = 0;
  virtual CameraFormat format() const = 0;
  virtual Status start() = 0;
  virtual void stop() = 0;
  // Blocks until the next frame (a second at most on a real device).
  virtual Result<CameraFrame> next_frame() = 0;
};

class CameraLayer {
 public:
  virtual ~CameraLayer() = default;
  virtual Result<std::vector<CameraEntry>> cameras() = 0;
  // The format closest to width x height at the frame rate; NV12 preferred,
  // then YUYV, then MJPEG.
  virtual Result<std::unique_ptr<CameraDevice>> open(uint32_t index, uint32_t width, uint32_t height,
                                                     uint32_t fps) = 0;
};

// Video4Linux2 capture devices (/dev/video*), with memory-mapped buffers.
std::unique_ptr<CameraLayer> v4l2_camera_layer();

// The process's camera layer: the one set last, else Video4Linux2. The
// self tests set a generated camera in its place.
std::shared_ptr<CameraLayer> camera_layer();
void set_camera_layer(std::shared_ptr<CameraLayer> layer);

// The names the system gives its video devices (/sys/class/video4linux),
// in device order; empty when there are none.
std::vector<std::string> system_camera_names();

}  // namespace ze
