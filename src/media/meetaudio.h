#pragma once
// Meeting audio: the "meetaudio" thread turns the microphone into 20 ms
// frames of 960 i16 samples at 48 kHz mono (echo cancelled, noise gated,
// muted on request) and the speaker plays every other participant's queued
// audio. The two device callbacks move samples between the devices and the
// engine's rings; they convert to and from the devices' rates and channels,
// everything else runs at 48 kHz mono.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/queue.h"
#include "common/result.h"

namespace ze {

inline constexpr std::uint32_t kMeetRate = 48000;
inline constexpr std::size_t kMeetFrame = 960;      // 20 ms
inline constexpr std::size_t kMeetRingCap = 48000;  // one second
// A participant's queue keeps at most 200 ms; beyond it the oldest go.
inline constexpr std::size_t kPlaybackCap = 9600;
// Once a second each queue is cut down to this much more than the least it
// held after a take in that second, so a backlog left by a late burst does
// not stay as delay.
inline constexpr std::size_t kPlaybackSlack = 960;
inline constexpr std::size_t kPlaybackWindow = 48000;

// A list of 48 kHz mono float samples behind its own mutex, capped at one
// second (the oldest go).
struct SampleRing {
  std::mutex mutex;
  std::deque<float> samples;
};
void ring_append(SampleRing& ring, std::span<const float> samples);
// Takes the oldest out.size() samples when the ring holds that many.
bool ring_take(SampleRing& ring, std::span<float> out);

// Keeps the far-end reference in step with the microphone when the two
// devices' clocks differ. The far-end ring's level at the engine's turns is
// watched a second at a time from the speaker's first full frame on: the
// first second is the start, the second sets the level to keep, and once the
// level has strayed more than a frame from it, the oldest samples are
// dropped (speaker ahead) or a frame of silence is used in place of taking
// (speaker behind). So the echo stays inside the canceller's window for the
// whole meeting.
struct FarAlignment {
  bool started = false;
  int windows = 0;
  std::optional<std::size_t> reference;
  std::size_t low = SIZE_MAX;
  int turns = 0;
};
inline constexpr int kAlignTurns = 50;  // one second of frames
// One engine turn: the next 960 far-end samples into `out`, or zeros when
// the ring is short or must catch up.
void far_end_take(SampleRing& far_end, FarAlignment& align, std::span<float> out);

struct PlaybackQueue {
  std::deque<std::int16_t> samples;
  std::size_t low_water = SIZE_MAX;  // least held after a take this window
};

// Decoded audio of the other participants, by participant id, at 48 kHz
// mono. The meeting step appends and removes; the speaker callback takes.
struct PlaybackQueues {
  std::mutex mutex;
  std::map<std::uint64_t, PlaybackQueue> queues;
  std::size_t window = 0;  // samples played since the last trim
};
void playback_append(PlaybackQueues& playback, std::uint64_t participant,
                     std::span<const std::int16_t> samples);
// A participant who left: its queue and whatever it still held go.
void playback_remove(PlaybackQueues& playback, std::uint64_t participant);
// Samples queued for a participant (0 when it has no queue).
std::size_t playback_queued(PlaybackQueues& playback, std::uint64_t participant);
// The next `need` samples of every queue that holds that many, summed; a
// shorter queue is left to wait for more.
std::vector<std::int32_t> playback_mix(PlaybackQueues& playback, std::size_t need);

// Interleaved float samples of one device buffer into the capture ring.
void meeting_capture_callback(SampleRing& capture, std::uint16_t channels, std::uint32_t rate,
                              std::span<const float> samples);
// Fills one interleaved device buffer with the mix of all queues; the 48 kHz
// mix also goes to the far-end ring.
void meeting_playback_callback(PlaybackQueues& playback, SampleRing& far_end, std::uint16_t channels,
                               std::uint32_t rate, std::span<float> out);

// Clamped to [-1, 1], times 32767, truncated; NaN gives 0.
std::vector<std::int16_t> samples_to_i16(std::span<const float> samples);

// State of the noise gate for one run.
struct NoiseGate {
  int warmup = 25;
  bool measured = false;
  float floor = 0.0f;
  int hold = 0;
  float gain = 1.0f;
};
struct GateVerdict {
  bool speaking = true;
  std::uint32_t noise_level = 0;
};
// Gates one frame in place with strictness 0..100 (more counts as 100).
GateVerdict gate_frame(NoiseGate& gate, std::span<float> frame, std::uint32_t strictness);

// The engine's switches and published values; atomics, so any thread reads
// and sets them without a lock.
struct MeetingAudioState {
  std::atomic<bool> muted{false};
  std::atomic<bool> gate_on{true};
  std::atomic<std::uint32_t> gate_strictness{45};
  std::atomic<bool> speaking{true};
  std::atomic<std::uint32_t> noise_level{0};
  std::atomic<bool> stop{false};
};

using MeetingFrames = AsyncQueue<std::vector<std::int16_t>>;
// Where the engine's lines go ("Ton-Geraete: ...", "Mikrofon: ...",
// "Lautsprecher: ..."); standard error unless a test listens.
using AudioReport = std::function<void(const std::string& line)>;
void report_to_stderr(const std::string& line);

// Removes the own speaker's sound from 480 microphone samples, given the
// 480 samples the speaker played at the same time; one per run, as the
// canceller adapts to the room.
using EchoStage =
    std::function<void(std::span<const float> near, std::span<const float> far, std::span<float> out)>;
EchoStage make_echo_stage();

// A running engine; dropping it stops the thread (within one frame or one
// 4 ms wait), closes both streams and ends `frames`.
class MeetingAudio {
 public:
  MeetingAudio() = default;
  MeetingAudio(const MeetingAudio&) = delete;
  MeetingAudio& operator=(const MeetingAudio&) = delete;
  ~MeetingAudio();

  std::shared_ptr<MeetingFrames> frames = std::make_shared<MeetingFrames>();
  std::string mic_name;
  std::string speaker_name;
  std::shared_ptr<PlaybackQueues> playback = std::make_shared<PlaybackQueues>();
  std::shared_ptr<MeetingAudioState> state = std::make_shared<MeetingAudioState>();

 private:
  friend Result<std::unique_ptr<MeetingAudio>> start_meeting_audio(const std::optional<std::string>&,
                                                                   const std::optional<std::string>&,
                                                                   AudioReport);
  std::thread thread_;
};

// Picks the named devices (the defaults when none is named or the name is
// not there) and starts the thread; device trouble after that is reported
// on `report`, never returned.
Result<std::unique_ptr<MeetingAudio>> start_meeting_audio(const std::optional<std::string>& microphone,
                                                          const std::optional<std::string>& speaker,
                                                          AudioReport report = report_to_stderr);

// Names of the devices with inputs and of those with outputs, in the
// system's order; both empty when the devices cannot be listed.
std::pair<std::vector<std::string>, std::vector<std::string>> list_audio_devices();

}  // namespace ze
