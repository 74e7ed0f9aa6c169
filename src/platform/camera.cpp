#include "platform/camera.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

namespace ze {

namespace {

std::string system_error(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = v4l2_ioctl(fd, request, arg);
  while (r == -1 && errno == EINTR);
  return r;
}

// An open device node, closed with the handle.
class DeviceFd {
 public:
  explicit DeviceFd(int fd = -1) : fd_(fd) {}
  ~DeviceFd() {
    if (fd_ >= 0) v4l2_close(fd_);
  }
  DeviceFd(DeviceFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DeviceFd& operator=(DeviceFd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Capture nodes in /dev by number, with the card name each reports.
std::vector<std::pair<std::string, std::string>> capture_nodes() {
  std::vector<std::pair<int, std::string>> numbered;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("video") || name.size() == 5) continue;
    if (name.find_first_not_of("0123456789", 5) != std::string::npos) continue;
    numbered.emplace_back(std::stoi(name.substr(5)), e.path().string());
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [n, path] : numbered) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    ::close(fd);
    if (!ok) continue;
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
    out.emplace_back(reinterpret_cast<const char*>(cap.card), path);
  }
  return out;
}

struct Candidate {
  uint32_t fourcc = 0, width = 0, height = 0;
  uint64_t distance = std::numeric_limits<uint64_t>::max();
  int preference = 0;
};

int preference_of(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
      return 0;
    case V4L2_PIX_FMT_YUYV:
      return 1;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
      return 2;
  }
  return -1;
}

CameraPixels pixels_of(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
      return CameraPixels::Nv12;
    case V4L2_PIX_FMT_YUYV:
      return CameraPixels::Yuyv;
  }
  return CameraPixels::Mjpeg;
}

uint64_t size_distance(uint32_t w, uint32_t h, uint32_t want_w, uint32_t want_h) {
  const int64_t dw = int64_t(w) - want_w, dh = int64_t(h) - want_h;
  return uint64_t(dw * dw + dh * dh);
}

// The device's own formats (not the ones libv4l2 converts to) and sizes,
// the one closest to the wanted size; among equals the preferred format.
Candidate closest_format(int fd, uint32_t want_w, uint32_t want_h) {
  Candidate best;
  for (uint32_t i = 0;; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
    if (desc.flags & V4L2_FMT_FLAG_EMULATED) continue;
    const int pref = preference_of(desc.pixelformat);
    if (pref < 0) continue;
    auto consider = [&](uint32_t w, uint32_t h) {
      const uint64_t d = size_distance(w, h, want_w, want_h);
      if (d < best.distance || (d == best.distance && pref < best.preference))
        best = {desc.pixelformat, w, h, d, pref};
    };
    v4l2_frmsizeenum size{};
    size.pixel_format = desc.pixelformat;
    if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) {
      consider(want_w, want_h);  // no list: the driver picks what it can
      continue;
    }
    if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
      const auto& s = size.stepwise;
      consider(std::clamp(want_w, s.min_width, s.max_width), std::clamp(want_h, s.min_height, s.max_height));
      continue;
    }
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index)
      consider(size.discrete.width, size.discrete.height);
  }
  return best;
}

struct Mapping {
  void* start = MAP_FAILED;
  size_t length = 0;
};

class V4l2Camera final : public CameraDevice {
 public:
  V4l2Camera(DeviceFd fd, std::string name, CameraFormat format, size_t stride)
      : fd_(std::move(fd)), name_(std::move(name)), format_(format), stride_(stride) {}
  ~V4l2Camera() override {
    stop();
    unmap();
  }
  std::string name() const override { return name_; }
  CameraFormat format() const override { return format_; }

  Status start() override {
    if (streaming_) return {};
    if (maps_.empty()) {
      if (auto mapped = map_buffers(); !mapped) return mapped;
    }
    for (uint32_t i = 0; i < maps_.size(); ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_.get(), VIDIOC_QBUF, &b) != 0) return fail(system_error("VIDIOC_QBUF"));
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) != 0) return fail(system_error("VIDIOC_STREAMON"));
    streaming_ = true;
    return {};
  }

  void stop() override {
    if (!streaming_) return;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }

  Result<CameraFrame> next_frame() override {
    if (!streaming_) return fail("Kamera laeuft nicht");
    pollfd p{fd_.get(), POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, 1000);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(system_error("poll"));
    if (ready == 0) return fail("kein Bild innerhalb einer Sekunde");
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_DQBUF, &b) != 0) return fail(system_error("VIDIOC_DQBUF"));
    CameraFrame frame;
    frame.width = format_.width;
    frame.height = format_.height;
    frame.pixels = format_.pixels;
    if (b.index < maps_.size()) {
      const auto* data = static_cast<const uint8_t*>(maps_[b.index].start);
      pack_rows(data, std::min<size_t>(b.bytesused, maps_[b.index].length), frame.bytes);
    }
    const bool broken = b.flags & V4L2_BUF_FLAG_ERROR;
    if (xioctl(fd_.get(), VIDIOC_QBUF, &b) != 0) return fail(system_error("VIDIOC_QBUF"));
    if (broken) return fail("Kamera meldet ein fehlerhaftes Bild");
    return frame;
  }

 private:
  // The frame without the driver's row padding: rows packed, NV12's chroma
  // rows right after the luma rows.
  void pack_rows(const uint8_t* data, size_t size, std::vector<uint8_t>& out) const {
    const size_t w = format_.width, h = format_.height;
    const size_t row = format_.pixels == CameraPixels::Yuyv ? 2 * w : w;
    const size_t rows = format_.pixels == CameraPixels::Yuyv ? h : h + h / 2;
    if (format_.pixels == CameraPixels::Mjpeg || stride_ <= row) {
      out.assign(data, data + size);
      return;
    }
    out.clear();
    for (size_t r = 0; r < rows && r * stride_ + row <= size; ++r)
      out.insert(out.end(), data + r * stride_, data + r * stride_ + row);
  }

  Status map_buffers() {
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_REQBUFS, &req) != 0) return fail(system_error("VIDIOC_REQBUFS"));
    if (req.count == 0) return fail("Kamera gibt keine Puffer");
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &b) != 0) return fail(system_error("VIDIOC_QUERYBUF"));
      Mapping m;
      m.length = b.length;
      m.start = v4l2_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), b.m.offset);
      if (m.start == MAP_FAILED) return fail(system_error("mmap"));
      maps_.push_back(m);
    }
    return {};
  }

  void unmap() {
    for (auto& m : maps_) v4l2_munmap(m.start, m.length);
    maps_.clear();
  }

  DeviceFd fd_;
  std::string name_;
  CameraFormat format_;
  size_t stride_;  // bytes per row as the driver lays them out
  std::vector<Mapping> maps_;
  bool streaming_ = false;
};

class V4l2Layer final : public CameraLayer {
 public:
  Result<std::vector<CameraEntry>> cameras() override {
    std::vector<CameraEntry> out;
    auto nodes = capture_nodes();
    for (uint32_t i = 0; i < nodes.size(); ++i) out.push_back({nodes[i].first, i});
    return out;
  }

  Result<std::unique_ptr<CameraDevice>> open(uint32_t index, uint32_t width, uint32_t height,
                                             uint32_t fps) override {
    auto nodes = capture_nodes();
    if (index >= nodes.size()) return fail(fmt::format("keine Kamera mit der Nummer {}", index));
    const auto& [name, path] = nodes[index];
    DeviceFd fd(v4l2_open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return fail(system_error(path.c_str()));
    const Candidate best = closest_format(fd.get(), width, height);
    if (best.fourcc == 0) return fail("kein passendes Bildformat (NV12, YUYV oder MJPEG)");
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = best.width;
    f.fmt.pix.height = best.height;
    f.fmt.pix.pixelformat = best.fourcc;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd.get(), VIDIOC_S_FMT, &f) != 0) return fail(system_error("VIDIOC_S_FMT"));
    if (preference_of(f.fmt.pix.pixelformat) < 0)
      return fail("Kamera liefert ein anderes Bildformat als verlangt");
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, std::max(fps, 1u)};
    xioctl(fd.get(), VIDIOC_S_PARM, &parm);  // a camera with a fixed rate keeps it
    const CameraFormat format{f.fmt.pix.width, f.fmt.pix.height, pixels_of(f.fmt.pix.pixelformat)};
    return std::unique_ptr<CameraDevice>(
        std::make_unique<V4l2Camera>(std::move(fd), name, format, f.fmt.pix.bytesperline));
  }
};

}  // namespace

std::unique_ptr<CameraLayer> v4l2_camera_layer() {
  return std::make_unique<V4l2Layer>();
}

namespace {
std::mutex layer_mutex;
std::shared_ptr<CameraLayer> current_layer;
}  // namespace

std::shared_ptr<CameraLayer> camera_layer() {
  {
    std::lock_guard lock(layer_mutex);
    if (current_layer) return current_layer;
  }
  return v4l2_camera_layer();
}

void set_camera_layer(std::shared_ptr<CameraLayer> layer) {
  std::lock_guard lock(layer_mutex);
  current_layer = std::move(layer);
}

std::vector<std::string> system_camera_names() {
  std::vector<std::string> names;
  for (auto& [name, path] : capture_nodes()) names.push_back(name);
  return names;
}

}  // namespace ze
