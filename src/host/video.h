#pragma once
// The video thread of a host session: it starts the capture thread, takes
// its pictures one at a time and sends each as H.264, as JPEG tiles of what
// changed, or as one full JPEG, and keeps the session's fps and kbit/s.
// When the H.264 encoder fails, the session stays on JPEG until the viewer
// allows H.264 again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "channel/codec.h"
#include "common/clock.h"
#include "common/result.h"
#include "core/shared.h"
#include "host/capture.h"
#include "host/encoder.h"
#include "host/hostside.h"
#include "picture/h264mac.h"

namespace ze {

// Switches read once when the thread starts; a variable counts as set when
// present with a valid UTF-8 value, empty included.
struct VideoSettings {
  bool full_frames_only = false;  // QX_NODELTA or QX_NOSKIP: no tiles and no H.264
  bool no_h264 = false;           // QX_NOH264
  bool no_dxgi = false;           // QX_NODXGI: handed to the capture thread
};
VideoSettings read_video_settings();

struct ModeRates {
  uint8_t full_quality;
  uint8_t tile_quality;
  uint32_t bit_rate;  // bit/s
  uint32_t frame_rate;
};
// Game mode (1) trades picture quality for speed; every other value is
// remote support.
ModeRates mode_rates(uint8_t mode);

// Names of the encoder in the host status ("Video: H.264 {} ({}) {}x{}").
inline constexpr const char* kH264EncoderName = "x264";
inline constexpr const char* kH264EncoderKind = "Software";

struct JpegSlot {
  DeltaState state;
};
struct H264Slot {
  std::vector<uint8_t> nv12;  // scratch for RGB pictures, reused
  VtEncoder encoder;
  uint32_t width = 0;  // the picture size the encoder was made for
  uint32_t height = 0;
  uint8_t mode = 0;
};
using VideoEncoderSlot = std::variant<JpegSlot, H264Slot>;

// What the coder reaches outside itself. Empty functions take the real
// thing: capture_log, the host status of shared, the x264 encoder.
struct VideoIo {
  std::function<void(SessionMessage)> send;
  std::function<void(const std::string&)> log;
  std::function<void(const std::string&)> set_status;
  SharedState* shared = nullptr;  // session statistics; none when null
  Clock* clock = nullptr;         // steady_clock() when null
  std::function<Result<VtEncoder>(uint32_t, uint32_t, uint32_t, uint32_t)> new_encoder;
  std::function<Result<std::vector<H264Unit>>(VtEncoder&, std::span<const uint8_t>)> encode;
  std::function<Result<H264Unit>(VtEncoder&)> encode_skipped;
  // Messages of the session still waiting for its connection; none counted
  // when empty.
  std::function<std::size_t()> backlog;
};

// A picture is coded only while at most this many messages wait: a link
// slower than the screen loses pictures instead of queueing them.
inline constexpr std::size_t kPictureBacklogLimit = 2;

// The session flags the coder reads and clears per picture.
struct VideoFlags {
  std::atomic<bool>& key_frame;
  std::atomic<bool>& allow_h264;
  std::atomic<uint8_t>& mode;
  // Told the picture number of the key picture the coder holds (0: none),
  // so that capture can leave out the pixels of a repeat of it.
  std::atomic<uint64_t>* coded_repeat = nullptr;
  // Counts every picture message sent, for capture to see a silent coder.
  std::atomic<uint64_t>* sent_pictures = nullptr;
};

// The last key picture coded from a repeated picture, with what it was
// coded for: while the screen stands still it is sent again as it is
// instead of being coded anew.
struct RepeatedPicture {
  struct Sent {
    SessionMessage message;
    uint64_t bytes = 0;  // as counted for the statistics
  };
  std::vector<Sent> messages;
  uint64_t picture = 0;  // the capture side's number of the picture
  uint32_t width = 0;
  uint32_t height = 0;
  bool nv12 = false;
  uint8_t mode = 0;
};

// The thread's state between pictures.
struct VideoCoder {
  VideoSettings settings;
  VideoEncoderSlot slot = JpegSlot{};
  uint32_t window_messages = 0;
  uint64_t sent_total = 0;
  uint64_t window_bytes = 0;
  SteadyTime window_start{};
  SteadyTime thread_start{};
  bool behind = false;        // a picture was dropped since the last one sent
  std::uint64_t dropped = 0;  // pictures dropped for a slow link
  std::optional<RepeatedPicture> repeated;
  // While a repeated picture is coded: its messages so far, and whether
  // they make a key picture.
  std::optional<RepeatedPicture> recording;
  bool coded_key = false;
  // The capture side's number of the picture the H.264 encoder coded last (0: none).
  uint64_t h264_picture = 0;
};

VideoCoder new_video_coder(const VideoSettings& settings, const VideoIo& io);

// Codes one picture: chooses the path, encodes, sends and counts. While the
// link is behind the picture is dropped; the first one coded after a drop
// is a full picture or a key frame, so the viewer never patches a picture
// it did not get.
void code_picture(VideoCoder& coder, const VideoFlags& flags, VideoIo& io, const CapturedFrame& frame);

// Everything one session's video thread gets; the flags and the rectangle
// are shared with the rest of the session.
struct HostVideoArgs {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint8_t>> mode;
  std::shared_ptr<std::atomic<uint8_t>> display_index;
  std::shared_ptr<std::atomic<bool>> key_frame;
  std::shared_ptr<std::atomic<bool>> allow_h264;
  std::shared_ptr<SharedDisplayRect> display_rect;
  SharedStateRef shared;
  VideoIo io;                             // io.send: the session's send callback on its outgoing queue
  std::optional<VideoSettings> settings;  // read_video_settings() when absent
  // Starts the capture thread; start_capture_thread when empty.
  std::function<std::thread(CaptureThreadArgs)> start_capture;
  std::chrono::milliseconds wait = std::chrono::milliseconds(300);
};

// Runs the thread's loop on the calling thread until the stop flag is set
// or the capture thread has ended; stops and joins the capture thread.
void run_host_video_thread(HostVideoArgs args);
// The same on a thread of its own, for the caller to join once it raised
// the stop flag.
Result<std::thread> start_host_video_thread(HostVideoArgs args);

// The video thread of a host session, from what the session start hands its
// threads.
HostVideoArgs session_video_args(const SessionThreadArgs& session);
Result<std::thread> start_session_video_thread(const SessionThreadArgs& session);

}  // namespace ze
