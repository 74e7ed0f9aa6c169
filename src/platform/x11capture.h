#pragma once
// Screen pictures, monitor geometry and pointer position from an X server.
// One ScreenGrabber is one connection: open it on the thread that uses it
// and use it there only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ze::x11 {

// One active monitor as the server's RandR monitor list reports it.
struct Monitor {
  uint32_t model = 0;  // product code of the first output's EDID, 0 when none
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
};

// The server's monitors hold at most this many entries for us.
inline constexpr std::size_t kMaxMonitors = 16;

struct GrabRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Pointer {
  int32_t x = 0;
  int32_t y = 0;
};

class ScreenGrabber {
 public:
  // display_name empty: the DISPLAY of the environment.
  static Result<std::unique_ptr<ScreenGrabber>> open(const std::string& display_name = {});
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Active monitors in the server's order, at most kMaxMonitors. Reading the
  // models costs a round trip per monitor; geometry alone does not need them.
  Result<std::vector<Monitor>> monitors(bool with_models = true);

  // Takes the rectangle of the root window (clipped to the screen) into the
  // picture buffer. On failure the previous picture stays as it was.
  bool grab(const GrabRect& rect);

  // The same grab in horizontal bands that the server writes one after the
  // other, so the caller can read the top rows (after wait_rows) while the
  // lower ones are still on their way. Returns once the first band is in;
  // false when that one failed. A band that fails leaves its rows as they
  // were and makes wait_rows false for them. Any other grab, and
  // destruction, first waits for the bands still out.
  bool begin_grab(const GrabRect& rect);
  // Waits until the first rows of the picture begun last are in the buffer;
  // false when some of them never will be. True without a grab in flight.
  bool wait_rows(uint32_t rows);

  // The last picture: B, G, R, X bytes per pixel, rows packed (stride = width * 4).
  const uint8_t* pixels() const;
  uint32_t width() const;
  uint32_t height() const;
  bool uses_shm() const;

  // Where the pointer is now; reading it clears pointer_moved.
  std::optional<Pointer> pointer();
  // Asks the server to report every pointer motion, so that a resting
  // pointer need not be asked for; false when the server can't.
  bool watch_pointer();
  // True when the pointer may have moved since it was last read: always
  // while motion is not watched. A warp reports no motion, so callers still
  // read the pointer now and then.
  bool pointer_moved();

  // Asks the server to report every change of the screen, so that a caller
  // can leave an unchanged screen alone; false when the server can't. Until
  // the first wait the screen counts as changed.
  bool watch_changes();
  bool watches_changes() const;
  // True when the screen changed since the last call that answered true,
  // waiting at most timeout_ms for a change; also true when the connection
  // hung up, so that the caller's next grab fails and shows it.
  bool wait_for_change(uint32_t timeout_ms);
  // Pictures taken so far on this connection.
  uint64_t grab_count() const;

 private:
  struct Impl;
  explicit ScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a short-lived connection and reads the monitor list.
Result<std::vector<Monitor>> read_monitors(const std::string& display_name = {});

}  // namespace ze::x11
