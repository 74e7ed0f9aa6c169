#pragma once
// The loop of the media thread: everything start_meeting_rtc hands over,
// and the small rules of the loop that tests check on their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "media/meetrtc.h"
#include "rtc/session.h"

namespace ze {

// A UDP socket's descriptor, closed with its owner.
class UdpFd {
 public:
  UdpFd() = default;
  explicit UdpFd(int fd) : fd_(fd) {}
  UdpFd(UdpFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UdpFd& operator=(UdpFd&& o) noexcept;
  ~UdpFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// What the thread owns, moved in by start_meeting_rtc.
struct RtcThreadParts {
  rtc::Session session;
  std::optional<rtc::PendingOffer> pending{};
  UdpFd socket{};
  std::uint16_t port = 0;  // the socket's local port
  std::shared_ptr<AudioFrameQueue> audio_frames;
  std::shared_ptr<UnitQueue> camera_units;
  std::shared_ptr<UnitQueue> screen_units;
  std::shared_ptr<RtcCommandQueue> commands;
  std::shared_ptr<RtcEventQueue> events;
  std::string audio_mid{}, camera_mid{}, screen_mid{};
  std::optional<MeetingKeys> keys{};
  std::shared_ptr<SharedRtcStats> stats;
  std::shared_ptr<std::atomic<bool>> mic_muted;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<TrackTable> tracks;
  std::shared_ptr<std::atomic<bool>> finished;  // set just before Ended goes out
  std::shared_ptr<RtcAnswerList> answers{};     // the process-wide list when null
  Clock* clock = nullptr;
  // Where datagrams go instead of the socket: benchmarks measure the loop
  // without the system call.
  std::function<void(const rtc::Transmit&)> transmit{};
};

// The loop's state and its steps; run_meeting_rtc runs turns until one says
// the end has come.
class MeetRtcLoop {
 public:
  explicit MeetRtcLoop(RtcThreadParts& parts);
  MeetRtcLoop(MeetRtcLoop&&) noexcept;
  ~MeetRtcLoop();

  // Encoder, buffers, the microphone queue and the first audio deadline.
  Status start();
  // One turn: true when the loop ends normally.
  Result<bool> turn();
  // The first steps of a turn: commands, payload types, the audio tick and
  // at most one camera and one screen unit.
  Status serve();
  // One output of the stack handled: true when there was one, false when the
  // stack only named its next timer; an error ends the loop.
  Result<bool> poll_once();
  // A datagram that arrived at local from source.
  void take_datagram(const rtc::Endpoint& source, const rtc::Endpoint& local, rtc::ByteView data);
  // Whether a handled event ended the loop normally.
  bool ended() const;
  // Opus decoders kept for incoming audio, one per participant.
  std::size_t audio_decoders() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the loop until it ends, releases the session, socket and coders, and
// sends Ended as the last event.
void rtc_thread_main(RtcThreadParts parts);
// The loop itself: nothing when it ended normally, else the error text.
Status run_meeting_rtc(RtcThreadParts& parts);

// The instant of the audio tick after the one due at deadline; a loop that
// fell more than 100 ms behind starts again from now instead of catching up.
SteadyTime next_audio_deadline(SteadyTime deadline, SteadyTime now);

// The microphone frames waiting to be sent, at most limit of them after
// each tick's trimming; older frames go first.
class MicQueue {
 public:
  explicit MicQueue(std::uint64_t limit) : limit_(limit) {}
  void push(std::vector<std::int16_t> frame) { frames_.push_back(std::move(frame)); }
  // Throws away the oldest frames beyond the limit; returns how many.
  std::uint64_t trim();
  std::optional<std::vector<std::int16_t>> take();
  std::size_t size() const { return frames_.size(); }

 private:
  std::uint64_t limit_;
  std::deque<std::vector<std::int16_t>> frames_{};
};

// Events waiting for the meeting step at most; beyond that the loop drops
// new media events instead of growing without bound while nobody reads.
inline constexpr std::size_t kMaxPendingEvents = 4096;
// Opus decoders kept at once; the least recently used goes first.
inline constexpr std::size_t kMaxAudioDecoders = 64;
// Entries of each per-mid table at most.
inline constexpr std::size_t kMaxMidEntries = 256;

}  // namespace ze
