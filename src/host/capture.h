#pragma once
// The host's view of its displays and the capture thread of a session.
//
// Displays are kept in one fixed order: the main display first, then left to
// right, then top to bottom. A capture backend takes pictures of one display;
// the capture thread paces the grabs, scales each picture to what the encoder
// wants and hands it over through a one-picture channel that drops rather
// than queues.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/codec.h"
#include "common/clock.h"
#include "core/shared.h"
#include "platform/x11capture.h"

namespace ze {

// ---------------------------------------------------------------- displays

struct DisplayInfo {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool is_main = false;
};

using DisplayEntry = msg::DisplayEntry;

// The platform's active display list, in the order the server reports it.
using PlatformDisplays = std::vector<x11::Monitor>;

struct DisplaySortKey {
  bool not_main = false;
  int32_t x = 0;
  int32_t y = 0;
  auto operator<=>(const DisplaySortKey&) const = default;
};

// The main display is the primary monitor, or the first one when none is.
bool is_main_display(const PlatformDisplays& ids, std::size_t index);
DisplaySortKey display_sort_key(const PlatformDisplays& ids, std::size_t index);
// Indices into ids in display order; equal keys keep the platform's order.
std::vector<std::size_t> argsort_displays(const PlatformDisplays& ids);
DisplayInfo display_info(const PlatformDisplays& ids, std::size_t index);

// The active displays in display order; empty when the list can't be read.
std::vector<DisplayInfo> list_displays();
std::vector<DisplayEntry> list_display_entries();
// As list_display_entries, with blank names replaced by "Bildschirm N".
std::vector<DisplayEntry> list_display_names();
std::vector<DisplayEntry> name_display_entries(const std::vector<DisplayInfo>& displays);

// The text of the monitor listing: one line per display, the main one marked.
std::string monitors_listing(const std::vector<DisplayEntry>& entries);
// The job of the monitor listing switch: prints monitors_listing of the
// current displays on standard output.
void print_monitors();

// ---------------------------------------------------------------- backends

enum class GrabOutcome : uint8_t { Frame = 0, Unchanged = 1, Lost = 2 };

// Borrowed view of a backend's last picture, valid until the next grab.
struct FrameView {
  const uint8_t* data = nullptr;  // 4 bytes per pixel, stride = width * 4
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_bgra = false;
};

struct CursorInfo {
  int32_t x = 0;
  int32_t y = 0;
  bool visible = false;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual GrabOutcome grab(uint32_t timeout_ms) = 0;
  virtual FrameView frame() const = 0;
  virtual std::pair<uint32_t, uint32_t> size() const = 0;
  virtual std::pair<int32_t, int32_t> origin() const = 0;
  virtual CursorInfo cursor() = 0;
  virtual std::string name() const = 0;
  // A picture the backend scaled itself (NV12 or RGB24); none here by default.
  virtual std::optional<std::vector<uint8_t>> scaled_frame(uint32_t, uint32_t, bool) { return std::nullopt; }
  // The bounds of the display as read when the backend was opened; they go
  // into the rectangle that input injection maps onto.
  virtual std::pair<uint32_t, uint32_t> bounds_size() const { return size(); }
  // True when grab waits up to its timeout for a change and answers
  // Unchanged without grabbing while there is none; the caller then paces
  // before the grab instead of after it.
  virtual bool waits_for_changes() const { return false; }
  // The last grab's picture while its rows may still be arriving: a row is
  // in place once wait_rows has been called with a count beyond it. frame()
  // waits for the whole picture; these let a conversion start on the top
  // rows while the lower ones still come in.
  virtual FrameView arriving_frame() { return frame(); }
  virtual void wait_rows(uint32_t) {}
};

// Where open_capturer reports that a display delivers no pictures;
// capture_log when empty.
using CaptureLogFn = std::function<void(const std::string&)>;

enum class CaptureWatch : uint8_t {
  Poll,     // every grab takes a picture
  Changes,  // grabs only after the server reported a change, where it can
};

// Opens the display at the given position in display order (clamped to the
// last one) and grabs once; absent when there is no display or no picture.
std::unique_ptr<CaptureBackend> open_capturer(uint32_t index, const CaptureLogFn& log = {},
                                              CaptureWatch watch = CaptureWatch::Poll);

// RGB24 of the target size from the backend's last picture.
std::vector<uint8_t> grab_rgb(CaptureBackend& backend, uint32_t width, uint32_t height);
// The same into out, keeping its allocation.
void grab_rgb(CaptureBackend& backend, uint32_t width, uint32_t height, std::vector<uint8_t>& out);
// NV12 of the target size into out; true only when the backend made it itself.
bool grab_nv12(CaptureBackend& backend, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

// The capture section of the diagnostic report.
std::string probe_capture_backend(const CaptureLogFn& log = {});
std::string camera_diagnosis(const std::optional<std::string>& device = std::nullopt);

// ---------------------------------------------------------------- capture thread

// The captured display's rectangle in global display coordinates, read by
// input injection.
struct DisplayRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

class SharedDisplayRect {
 public:
  void set(const DisplayRect& r) {
    std::lock_guard lock(mutex_);
    rect_ = r;
  }
  DisplayRect get() const {
    std::lock_guard lock(mutex_);
    return rect_;
  }

 private:
  mutable std::mutex mutex_;
  DisplayRect rect_;
};

struct CapturedFrame {
  std::vector<uint8_t> data;  // NV12 when nv12, else packed RGB24
  uint32_t width = 0;
  uint32_t height = 0;
  bool nv12 = false;
  // The screen stood still: the same picture as the last one the channel
  // took, handed over again so the viewer gets a fresh key picture.
  bool repeat = false;
  // Which of the backend's pictures this is; a repeat without pixels names
  // the picture whose key picture the coder holds.
  uint64_t picture = 0;
};

// The hand-over from capture to encoding: holds one picture at most and
// never blocks the sender.
class FrameChannel {
 public:
  // False when a picture is waiting already or the channel is closed; the
  // offered picture is then dropped.
  bool try_send(CapturedFrame frame);
  // Waits at most timeout. nullopt on timeout and once closed and empty.
  std::optional<CapturedFrame> recv_for(std::chrono::nanoseconds timeout);
  std::optional<CapturedFrame> try_recv();
  // True when an offered picture would be dropped (one waiting, or closed).
  bool full() const;
  // A picture's buffer handed back once coded, so the next picture is made
  // in memory already in use instead of fresh pages; empty when none.
  void recycle(std::vector<uint8_t> buffer);
  std::vector<uint8_t> take_spare();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<CapturedFrame> slot_;
  std::vector<uint8_t> spare_;
  bool closed_ = false;
};

inline constexpr uint8_t kGameMode = 1;

// A picture size narrowed to at most limit pixels wide, the aspect kept
// (height rounded to nearest), then both sides even and at least 2.
std::pair<uint32_t, uint32_t> fit_to_width(uint32_t width, uint32_t height, uint32_t limit);
// Picture size handed to the encoder: fit_to_width with the mode's limit.
std::pair<uint32_t, uint32_t> handover_size(uint32_t width, uint32_t height, bool nv12, bool game_mode);

// Cursor in ten-thousandths of the rectangle; nullopt for an empty rectangle.
std::optional<msg::CursorPos> cursor_fraction(const CursorInfo& cursor, const DisplayRect& rect);

// A display choice made valid against the current number of displays.
uint8_t clamp_display_index(uint8_t index, std::size_t display_count);

struct CaptureThreadArgs {
  // Shared with the session; they outlive the thread (the video thread joins it).
  std::atomic<bool>& stop;
  std::atomic<uint8_t>& display_index;
  std::atomic<bool>& key_frame;
  std::atomic<uint8_t>& mode;
  std::atomic<bool>& allow_h264;
  SharedDisplayRect& display_rect;
  FrameChannel& frames;
  // Session messages to the viewer (encoded by the caller onto its queue).
  std::function<void(const SessionMessage&)> send{};
  // Host status text; when empty it goes to shared's host status, if given.
  std::function<void(const std::string&)> set_status{};
  // capture.log lines; capture_log when empty.
  CaptureLogFn log{};
  bool no_dxgi = false;  // carried along; no second capture path here
  // Grab only after the X server reported a change (polling where it can't).
  bool watch_changes = true;
  Clock* clock = nullptr;                                           // steady_clock() when null
  std::function<std::unique_ptr<CaptureBackend>(uint32_t)> open{};  // open_capturer when empty
  std::function<std::vector<DisplayEntry>()> list_names{};          // list_display_names when empty
  SharedState* shared = nullptr;
  // The picture whose key picture the coder holds, 0 for none: a repeat of
  // it is handed over without pixels. Shared with the coder when set.
  const std::atomic<uint64_t>* coded_repeat = nullptr;
  // The coder's count of picture messages sent; a picture that brought no
  // message for a second asks for a full one. Shared with the coder when set.
  const std::atomic<uint64_t>* sent_pictures = nullptr;
};

// Runs the capture loop on the calling thread until the stop flag is seen or
// no display can be opened at the start. Closes the frame channel at the end.
void run_capture_thread(CaptureThreadArgs args);
std::thread start_capture_thread(CaptureThreadArgs args);

}  // namespace ze
