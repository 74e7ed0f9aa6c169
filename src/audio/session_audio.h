#pragma once
// Two-way audio of a remote session, the same on host and viewer: a
// microphone (or test tone) thread that cuts 24 kHz frames, codes them and
// hands them to the session; the receive path that decodes the peer's frames
// into a jitter buffer (and an optional WAV dump); and the speaker whose
// device callback plays that buffer at the device's rate and format.
//
// Nothing here waits on the network or lets the network wait on a device:
// the receive path only appends under a short lock, the device callbacks
// take only their own short locks, and a machine without sound devices just
// leaves audio off with its error text in the AudioLink.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "channel/codec.h"
#include "core/shared.h"
#include "platform/audiodev.h"

namespace ze {

// Hands one message towards the peer; may be called from any thread and
// must never block.
using SendCallback = std::function<void(SessionMessage)>;

// Samples queued for the speaker at most (0.5 s at 24 kHz), and the prefill
// before playback (re)starts (40 ms).
inline constexpr std::size_t kJitterCap = 12000;
inline constexpr std::size_t kPrefill = 960;
// An unprimed speaker that has waited this long without a new sample drops
// what is left of the old sound, so it never plays ahead of fresh sound.
inline constexpr std::size_t kStaleAfter = 4800;  // 200 ms at 24 kHz

struct JitterBuffer {
  std::mutex mutex;
  std::deque<std::int16_t> samples;
  std::uint64_t pushed = 0;       // samples ever appended
  std::uint64_t seen_pushed = 0;  // `pushed` at the last unprimed pull
  std::size_t idle = 0;           // 24 kHz samples waited since then
};

// Appends at the back; beyond the cap the oldest samples go.
void jitter_push(JitterBuffer& buffer, std::span<const std::int16_t> block);

// F samples for a device at `rate` wanting `frames` frames: zeros until the
// buffer holds the prefill, then the next stretch resampled to the device
// rate; an underrun unprimes it again.
std::vector<std::int16_t> playback_pull(JitterBuffer& buffer, bool& primed, std::uint32_t rate,
                                        std::size_t frames);

// Linear interpolation, each block on its own; rates are positive.
std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> in, std::uint32_t from,
                                          std::uint32_t to);

// Mixes `count` interleaved device samples of `channels` channels to mono
// and appends them (F32, I16 and U16 only).
void mix_to_mono(SampleFormat format, const void* samples, std::size_t count, std::uint16_t channels,
                 std::vector<std::int16_t>& out);
// Writes `pulled` into every channel of `count` interleaved output samples
// (silence past its end).
void fill_speaker(SampleFormat format, void* samples, std::size_t count, std::uint16_t channels,
                  std::span<const std::int16_t> pulled);

// The 440 Hz test tone, one 480-sample frame at a time; the phase carries on.
struct Tone {
  float phase = 0.0f;
};
std::vector<std::int16_t> tone_frame(Tone& tone);

// The 44-byte WAV header of `samples` 24 kHz mono 16-bit samples.
std::array<std::uint8_t, 44> wav_header(std::uint32_t samples);

struct AudioDump {
  std::string path;
  int fd = -1;
  std::uint32_t samples = 0;
};

// How many of one side's two sound sources (microphone or test tone, and
// speaker) know how their start went: opened, or failed with the reason
// already in link->error.
struct DeviceStarts {
  std::mutex mutex;
  std::condition_variable changed;
  int known = 0;
};

// What the threads of one side's session audio share.
struct SessionAudioShared {
  std::atomic<bool> stop{false};
  DeviceStarts starts;
  JitterBuffer jitter;
  std::shared_ptr<AudioLink> link;
  std::mutex dump_mutex;
  std::optional<AudioDump> dump;
};

// The running audio of one session side; destroying it stops the audio:
// the dump is finalised at once, the threads end within one cycle and are
// joined off the async workers.
class SessionAudio {
 public:
  explicit SessionAudio(std::shared_ptr<SessionAudioShared> shared) : shared_(std::move(shared)) {}
  ~SessionAudio();
  SessionAudio(const SessionAudio&) = delete;
  SessionAudio& operator=(const SessionAudio&) = delete;

  SessionAudioShared& shared() const { return *shared_; }
  void adopt(std::thread thread) { threads_.push_back(std::move(thread)); }

 private:
  std::shared_ptr<SessionAudioShared> shared_;
  std::vector<std::thread> threads_;
};

// Starts both threads; never fails (device problems land in link->error).
// Reads session_mic_on / session_sound_on and QX_AUDIO_MIC, QX_AUDIO_TONE,
// QX_AUDIO_DUMP.
std::unique_ptr<SessionAudio> start_session_audio(std::shared_ptr<AudioLink> link, SendCallback send);
// Sets the stop flag and finalises the dump; the destructor calls it.
void stop_session_audio(SessionAudio& audio);
// Waits until the microphone (or tone) and the speaker have each opened or
// failed; a failure's text is in link->error by then. False when that took
// longer than `timeout`. A device layer can take seconds to find out that
// there is no device, so whoever reports the audio's state once waits here
// first.
bool wait_for_device_starts(SessionAudio& audio, std::chrono::milliseconds timeout);

// One arriving audio message: counts it, decodes it, sets the remote level,
// writes the dump and, with sound on, queues the samples for the speaker.
void receive_audio_packet(SessionAudio& audio, std::uint32_t sequence, std::span<const std::uint8_t> payload);

// Names of every device with an input, sorted and without repeats; empty
// when the listing fails.
std::vector<std::string> list_input_devices();
// The same for devices with an output.
std::vector<std::string> list_output_devices();
// The name of the system's default input or output device; "-" when there
// is none or its name cannot be read.
std::string default_device_name_of(bool input);
bool device_has_input(AudioDevice device);
bool device_has_output(AudioDevice device);

// A send callback that drops audio while `backlog()` says more than `limit`
// messages wait for the network, counting each in link->packets_dropped: a
// slow link then loses sound instead of growing a queue.
SendCallback bounded_audio_send(SendCallback send, std::function<std::size_t()> backlog, std::size_t limit,
                                std::shared_ptr<AudioLink> link);
inline constexpr std::size_t kAudioBacklogLimit = 50;

}  // namespace ze
