#pragma once
// Remote pictures on their way to the window: the latest-picture slot of
// SharedState, the queue in front of a session's decoder thread with its
// back-pressure and key-frame rules, and JPEG decoding of full pictures and
// delta tiles. All decoding runs on that thread, never where messages are
// read.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "channel/codec.h"
#include "common/queue.h"
#include "core/shared.h"

namespace ze {

// Pictures larger than this in either direction are refused: nothing a peer
// sends may make us allocate or read beyond a sane screen.
inline constexpr std::uint32_t max_picture_side = 8192;

struct ViewerFrame {
  std::vector<std::uint8_t> rgba;  // width x height x 4, rows without padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Whether a session may still publish. Cleared when its session ends, so
// its decoder thread and direct-path task never overwrite the end state or
// a newer session's picture.
using SessionLive = std::shared_ptr<std::atomic<bool>>;

// Stores a copy of the picture in latest_frame with the next sequence
// number; does nothing once `live` is cleared.
void publish_frame(const ViewerFrame& frame, SharedState& state, const SessionLive& live);

// One H.264 access unit for the decoder thread.
struct VideoItem {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool key = false;
  std::vector<std::uint8_t> unit;
  bool direct = false;  // came over the direct UDP path
};

// Work for the decoder thread: an H.264 unit, a whole JPEG picture, or the
// JPEG tiles of a change to the last whole picture. A whole JPEG picture
// counts as a key unit, a change as a non-key unit.
using PictureWork = std::variant<VideoItem, msg::JpegFrame, msg::DeltaFrame>;

// The handle in front of one session's decoder thread. Copies share the
// queue; the thread ends (and is joined) when the last copy is dropped.
class VideoQueue {
 public:
  struct Channel {
    AsyncQueue<PictureWork> items;
    std::atomic<std::uint64_t> pending{0};
    std::atomic<bool> awaiting_key{false};
    std::atomic<bool> receiver_gone{false};
  };

  VideoQueue() = default;
  const std::shared_ptr<Channel>& channel() const { return owner_->channel; }
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend VideoQueue spawn_decoder_thread(const SharedStateRef& state, const SessionLive& live);
  friend VideoQueue make_unserved_video_queue();
  struct Owner {
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    std::thread thread;
    ~Owner();
  };
  std::shared_ptr<Owner> owner_;
};

VideoQueue spawn_decoder_thread(const SharedStateRef& state, const SessionLive& live);
// A queue that no thread serves: its items wait in the channel. For callers
// that drive video_decode_thread themselves.
VideoQueue make_unserved_video_queue();
void ensure_decoder_thread(std::optional<VideoQueue>& slot, const SharedStateRef& state,
                           const SessionLive& live);

// The key-frame rule: at most kMaxWaitingUnits non-key units wait; beyond
// that the stream is cut, one KeyframeRequest goes out, and non-key units
// are dropped until the next key unit. A key unit goes in while fewer than
// kMaxWaitingKeyUnits wait, else it is dropped the same way.
inline constexpr std::uint64_t kMaxWaitingUnits = 25;
inline constexpr std::uint64_t kMaxWaitingKeyUnits = 50;
void queue_video_frame(const VideoQueue& queue, SharedState& state, PictureWork item);

// The decoder thread's body; public for tests that drive it directly.
void video_decode_thread(const std::shared_ptr<VideoQueue::Channel>& channel, const SharedStateRef& state,
                         const SessionLive& live);

// JPEG decoding of the viewer: full pictures to RGBA, tiles to RGB. Both
// refuse pictures beyond max_picture_side.
struct JpegPicture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<JpegPicture> decode_jpeg_rgba(std::span<const std::uint8_t> jpeg);
std::optional<JpegPicture> decode_jpeg_rgb(std::span<const std::uint8_t> jpeg);

// Applies the tiles of a delta message to the current picture. Returns the
// number of tiles applied. Nothing is applied when the message's size
// differs from the picture's.
std::size_t apply_delta_tiles(ViewerFrame& picture, const msg::DeltaFrame& delta);

}  // namespace ze
