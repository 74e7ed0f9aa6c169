#pragma once
// The media thread "meetrtc" of a joined meeting and the values the meeting
// step shares with it: the handle with its channel ends, the commands and
// events, the mid labels of incoming media and the counters. The thread alone
// owns the UDP socket and the WebRTC session; the step reaches it only
// through what is declared here.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/queue.h"
#include "common/result.h"
#include "media/meete2e.h"

namespace ze {

// --- commands and events --------------------------------------------------

struct RemoteAnswer {
  std::string sdp{};
};
struct RemoteOffer {
  std::string sdp{};
};
using RtcCommand = std::variant<RemoteAnswer, RemoteOffer>;

namespace rtcevent {
struct Connected {};
// One decoded incoming Opus packet: 48 kHz mono, at most 960 samples.
struct Audio {
  std::vector<std::int16_t> samples{};
  std::uint64_t participant = 0;
};
struct Warning {
  std::string text{};
};
// The last event of the thread: empty when it ended normally.
struct Ended {
  std::string text{};
};
// One incoming H.264 access unit in Annex B form (opened when sealed).
struct Video {
  std::vector<std::uint8_t> unit{};
  std::string codec{};
  std::uint64_t participant = 0;
  bool screen = false;
  bool keyframe = false;
};
}  // namespace rtcevent
using RtcEvent =
    std::variant<rtcevent::Connected, rtcevent::Audio, rtcevent::Warning, rtcevent::Ended, rtcevent::Video>;

// --- shared tables ----------------------------------------------------------

struct TrackLabel {
  std::uint64_t participant = 0;
  bool screen = false;
};

// Mid text -> who sends on it; filled by the meeting step, read by the thread.
struct TrackTable {
  mutable std::mutex mutex;
  std::map<std::string, TrackLabel, std::less<>> entries;
};

struct RtcStats {
  std::uint64_t audio_sent = 0;
  std::uint64_t audio_received = 0;
  std::uint64_t camera_sent = 0;
  std::uint64_t video_received = 0;
  std::uint64_t screen_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t audio_dropped = 0;
  // Encrypted meetings: incoming audio frames and video units that did not
  // open under the room key, and audio frames that opened but came again.
  // Neither is played or shown.
  std::uint64_t sealed_refused = 0;
  std::uint64_t sealed_replayed = 0;
  std::uint64_t bitrate_estimate = 0;
  float audio_peak = 0;
  std::uint32_t audio_queue = 0;
  bool connected = false;
};

struct SharedRtcStats {
  mutable std::mutex mutex;
  RtcStats stats;
};

using AudioFrameQueue = AsyncQueue<std::vector<std::int16_t>>;
using UnitQueue = AsyncQueue<std::vector<std::uint8_t>>;
using RtcCommandQueue = AsyncQueue<RtcCommand>;
using RtcEventQueue = AsyncQueue<RtcEvent>;

// One end of a channel shared with the media thread; dropping it closes
// the channel, so the other side sees that nobody is left here.
template <class Q>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  explicit ChannelEnd(std::shared_ptr<Q> q) : q_(std::move(q)) {}
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(ChannelEnd&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~ChannelEnd() { close(); }
  Q* operator->() const { return q_.get(); }
  explicit operator bool() const { return q_ != nullptr; }

 private:
  void close() {
    if (q_) q_->close();
  }
  std::shared_ptr<Q> q_{};
};

// The media thread itself. Dropped after stop was raised or after the
// thread said it ended, it waits for the thread's exit (at most one turn);
// dropped before, it lets the thread run on alone until its stop flag comes.
class RtcThread {
 public:
  RtcThread() = default;
  RtcThread(std::thread t, std::shared_ptr<std::atomic<bool>> stop,
            std::shared_ptr<std::atomic<bool>> finished)
      : t_(std::move(t)), stop_(std::move(stop)), finished_(std::move(finished)) {}
  RtcThread(RtcThread&&) noexcept = default;
  RtcThread& operator=(RtcThread&& o) noexcept {
    if (this != &o) {
      finish();
      t_ = std::move(o.t_);
      stop_ = std::move(o.stop_);
      finished_ = std::move(o.finished_);
    }
    return *this;
  }
  ~RtcThread() { finish(); }

 private:
  void finish() {
    if (!t_.joinable()) return;
    if ((stop_ && stop_->load()) || (finished_ && finished_->load()))
      t_.join();
    else
      t_.detach();
  }
  std::thread t_{};
  std::shared_ptr<std::atomic<bool>> stop_{}, finished_{};
};

// The handle of one media thread. Dropping it closes the channel ends it
// holds but leaves the thread running: the owner raises stop first.
struct MeetRtc {
  ChannelEnd<AudioFrameQueue> audio_frames;  // 960 samples each
  ChannelEnd<UnitQueue> camera_units;        // one Annex B access unit each
  ChannelEnd<UnitQueue> screen_units;
  ChannelEnd<RtcEventQueue> events;
  ChannelEnd<RtcCommandQueue> commands;
  std::string offer{};
  std::string audio_mid{}, camera_mid{}, screen_mid{};
  std::shared_ptr<SharedRtcStats> stats;
  std::shared_ptr<std::atomic<bool>> mic_muted;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<TrackTable> tracks;
  RtcThread thread{};  // last: dropped first, before the channel ends close
};

struct RtcAnswerList;

// What tests and the diagnostics change about a media session; the program
// itself uses the defaults.
struct RtcOptions {
  Clock* clock = nullptr;  // the process's steady clock when null
  // "ip:port" whose route names the local address of the host candidate;
  // nothing is sent to it. Empty: QX_MEET_PROBE, else 8.8.8.8:53.
  std::string probe{};
  // Where this session's answers to re-offers go; the process-wide list when
  // null. A meeting session keeps its own, so an answer left over from an
  // earlier meeting, or made by another session, never reaches its server.
  std::shared_ptr<RtcAnswerList> answers{};
};

// Binds the socket, builds the offer with the audio, camera and screen lines
// and starts the thread "meetrtc". keys: only for end-to-end encrypted
// meetings; they stay inside the thread.
Result<MeetRtc> start_meeting_rtc(std::optional<MeetingKeys> keys, const RtcOptions& options = {});

void send_remote_answer(const MeetRtc& rtc, std::string_view sdp);
void send_remote_offer(const MeetRtc& rtc, std::string_view sdp);
void register_track(TrackTable& tracks, std::string_view mid, std::uint64_t participant, bool screen);
RtcStats rtc_stats_snapshot(const SharedRtcStats& stats);

// The answers of the media thread to the server's re-offers, newest last;
// they outlive the meeting that made them. Only the newest ones are kept: a
// server that offers faster than they are taken cannot grow the list.
inline constexpr std::size_t kMaxRtcAnswers = 64;
void push_rtc_answer(std::string sdp);
// Takes out the newest answer, leaving older ones for later calls.
std::optional<std::string> take_rtc_slot();

// A list of answers of its own, with the same rules.
struct RtcAnswerList {
  std::mutex mutex;
  std::deque<std::string> answers;
};
void push_rtc_answer(RtcAnswerList& list, std::string sdp);
std::optional<std::string> take_rtc_slot(RtcAnswerList& list);

// --- lookups and tests of incoming media -------------------------------------

std::uint64_t participant_of_mid(const TrackTable& tracks, std::string_view mid);
std::optional<TrackLabel> track_of_mid(const TrackTable& tracks, std::string_view mid);
// Whether the unit holds an IDR slice or a sequence parameter set.
bool is_h264_keyframe(std::span<const std::uint8_t> unit);

enum class Codec { Opus, Pcmu, Pcma, H264, H265, H266, Vp8, Vp9, Av1, Rtx, Null, Unknown };
std::string_view codec_name(Codec c);
std::string_view unknown_codec_name();
// The codec of an SDP encoding name ("opus", "H264", "rtx", ...), any case.
Codec codec_of_encoding(std::string_view name);

// The limit of the outgoing microphone queue from QX_TON_STAU's text: an
// unsigned decimal with an optional plus sign, else 3.
std::uint64_t audio_queue_limit(const char* text);

}  // namespace ze
