/*
 * Runs both directions of session audio around one shared state block. A microphone or tone thread
 * turns sound into coded mono frames and passes them to the send callback; arriving packets are
 * decoded, optionally recorded, and queued in the jitter buffer, which the speaker's device
 * callback drains. Both threads poll one stop flag, and each reports its start outcome once, after
 * any error text is stored, so that a waiter sees complete results. Stopping sets the flag and
 * then rewrites the recording's header, as the sample count is known only then.
 */
#include "audio/session_audio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "audio/adpcm.h"
#include "audio/audio_choice.h"
#include "core/config.h"
#include "core/runtime.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

// Limits are tested before the cast, since converting an out-of-range float to an integer is
// undefined. The negated test also catches NaN, for which every ordered comparison is false.
// Values in range lose their fraction: 100.9 becomes 100.
std::int16_t saturate(float v) {
  if (!(v > -32768.0f)) return v != v ? 0 : -32768;  // NaN gives silence
  if (v >= 32767.0f) return 32767;
  return static_cast<std::int16_t>(v);
}

// Loops because write() may accept only part of the data. An interrupted call is repeated; any
// other error or a zero return gives false, with the bytes written so far left in the file.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Least significant byte first, as WAV requires, whatever the byte order of the machine.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

// Recording is optional, so an unset variable and a failed open or write all end in nullopt, and
// audio runs without it. An existing file at the path is truncated.
std::optional<AudioDump> open_dump() {
  auto path = env_string("QX_AUDIO_DUMP");
  if (!path) return std::nullopt;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  // Reserves the header's 44 bytes so samples can be appended straight after them;
  // stop_session_audio writes the real header here.
  const std::array<std::uint8_t, 44> placeholder{};
  if (!write_all(fd, placeholder.data(), placeholder.size())) {
    ::close(fd);
    return std::nullopt;
  }
  return AudioDump{*path, fd, 0};
}

bool playable(SampleFormat f) {
  return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::U16;
}

// The chosen device when it is there with the right direction, else the
// default one.
Result<AudioDevice> pick_device(AudioHost& host, const std::optional<std::string>& chosen, bool input) {
  if (chosen) {
    if (auto devices = host.devices()) {
      for (AudioDevice d : *devices) {
        auto name = host.device_name(d);
        // The search goes on after a name match with the wrong direction, because an input and an
        // output may share one name.
        if (!name || *name != *chosen) continue;
        if (input ? device_has_input(d) : device_has_output(d)) return d;
      }
    }
    capture_log(
        fmt::format("{} '{}' nicht da - nehme den Standard", input ? "Mikrofon" : "Lautsprecher", *chosen));
  }
  auto device = input ? host.default_input() : host.default_output();
  if (!device) return fail(input ? "kein Aufnahmegeraet" : "kein Wiedergabegeraet");
  return *device;
}

void log_stream(AudioHost& host, AudioDevice device, const StreamConfig& config, bool input) {
  auto name = host.device_name(device);
  capture_log(fmt::format("{}: {} @ {} Hz, {} Kanal(e)", input ? "Mikrofon" : "Lautsprecher",
                          name ? *name : std::string(), config.rate, config.channels));
}

// Samples from the microphone callback for the microphone thread. At most
// one second waits: a thread that falls behind loses the oldest sound
// rather than growing the buffer.
struct CaptureBuffer {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  // Only a starting value: mic_capture_thread replaces it with the device's own rate before the
  // stream opens.
  std::size_t cap = 48000;
};

void send_frame(std::span<const std::int16_t> frame, std::uint32_t sequence, AudioLink& link,
                const SendCallback& send) {
  // The level is taken from the uncoded frame. The packet count rises once the callback returns,
  // even if that callback chose to drop the frame, as the one from bounded_audio_send can.
  link.mic_level.store(block_level(frame));
  auto payload = adpcm_encode(frame);
  send(msg::Audio{sequence, std::move(payload)});
  link.packets_sent.fetch_add(1);
}

// The device one side opens and its default configuration, in one of the
// three sample formats the callbacks handle.
struct Choice {
  AudioDevice device;
  StreamConfig config;
};
Result<Choice> choose_stream(AudioHost& host, bool input) {
  auto device = pick_device(host, input ? chosen_microphone() : chosen_speaker(), input);
  if (!device) return fail(device.error());
  auto config = input ? host.default_input_config(*device) : host.default_output_config(*device);
  if (!config) return fail(config.error());
  // Checked before opening, because mix_to_mono would add nothing and fill_speaker would write
  // nothing for another format.
  if (!playable(config->format))
    return fail(fmt::format("{} {} nicht unterstuetzt", input ? "Aufnahmeformat" : "Wiedergabeformat",
                            sample_format_name(config->format)));
  return Choice{*device, *config};
}

void device_start_known(SessionAudioShared& shared) {
  {
    // The count changes under the mutex that wait_for_device_starts holds while testing it, so a
    // waiter cannot miss the change between its test and its sleep.
    std::lock_guard lock(shared.starts.mutex);
    ++shared.starts.known;
  }
  shared.starts.changed.notify_all();
}

// Tells the start outcome of one device once: where it opened, or, for a
// failure, after its text is in link->error.
struct DeviceStart {
  SessionAudioShared& shared;
  bool told = false;
  // Repeated calls do nothing. The thread mains can therefore call this unconditionally at the
  // end, although a device that opened was already reported.
  void known() {
    if (told) return;
    told = true;
    device_start_known(shared);
  }
};

// The device callback mixes to mono at the device rate and stores the result; this thread collects
// it every 10 ms, resamples it and cuts frames. It returns an error only before the stream is
// open, and otherwise runs until the stop flag is set.
Status mic_capture_thread(SessionAudioShared& shared, const SendCallback& send, DeviceStart& start) {
  auto host = audio_host();
  auto choice = choose_stream(*host, true);
  if (!choice) return fail(choice.error());
  const AudioDevice device = choice->device;
  const StreamConfig* config = &choice->config;
  auto capture = std::make_shared<CaptureBuffer>();
  // One second of mono sound, e.g. 48000 samples at 48000 Hz. The lower bound keeps room for at
  // least one frame's worth of samples at a very low rate.
  capture->cap = std::max<std::size_t>(config->rate, kFrameSamples);
  auto on_data = [capture, format = config->format, channels = config->channels](const void* data,
                                                                                 std::size_t count) {
    std::lock_guard lock(capture->mutex);
    mix_to_mono(format, data, count, channels, capture->samples);
    if (capture->samples.size() > capture->cap)
      capture->samples.erase(capture->samples.begin(),
                             capture->samples.end() - static_cast<std::ptrdiff_t>(capture->cap));
  };
  auto on_error = [](const std::string& text) { capture_log(fmt::format("Mikrofon-Fehler: {}", text)); };
  auto stream = host->open_input(device, *config, on_data, on_error);
  if (!stream) return fail(stream.error());
  log_stream(*host, device, *config, true);
  // Must come here and not after the loop, which lasts as long as the session; a waiter would
  // otherwise run into its timeout.
  start.known();

  AudioLink& link = *shared.link;
  std::vector<std::int16_t> pending, taken;
  std::uint32_t sequence = 0;
  while (!shared.stop.load()) {
    std::this_thread::sleep_for(10ms);
    taken.clear();
    {
      std::lock_guard lock(capture->mutex);
      // Takes all waiting samples in constant time and gives the callback the emptied vector, so
      // resampling and sending happen outside the lock.
      taken.swap(capture->samples);
    }
    if (taken.empty()) continue;
    // Capture continues while the microphone is off, but its samples are thrown away here.
    // Clearing the partial frame too means no old sound goes out when it is switched on again; the
    // sequence number does not advance meanwhile.
    if (!link.mic_on.load()) {
      pending.clear();
      link.mic_level.store(0);
      continue;
    }
    // Each batch is converted on its own: 480 samples at 48000 Hz become 240 at 24000 Hz, so two
    // such batches fill one 480-sample frame.
    auto converted = resample_linear(taken, config->rate, kAudioRate);
    pending.insert(pending.end(), converted.begin(), converted.end());
    std::size_t used = 0;
    for (; pending.size() - used >= kFrameSamples; used += kFrameSamples)
      send_frame(std::span(pending).subspan(used, kFrameSamples), ++sequence, link, send);
    // Removes the sent frames in one go and keeps the rest for the next round: with 1100 pending
    // samples, two frames use 960 and 140 stay.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
  return {};
}

void tone_thread(SessionAudioShared& shared, const SendCallback& send) {
  Tone tone;
  std::uint32_t sequence = 0;
  while (!shared.stop.load()) {
    std::this_thread::sleep_for(20ms);
    // A muted tone skips generation as well, so phase and sequence continue where they stopped.
    if (!shared.link->mic_on.load()) continue;
    auto frame = tone_frame(tone);
    send_frame(frame, ++sequence, *shared.link, send);
  }
}

void mic_thread_main(std::shared_ptr<SessionAudioShared> shared, SendCallback send, bool tone) {
  DeviceStart start{*shared};
  if (tone) {
    start.known();  // the tone needs no device
    return tone_thread(*shared, send);
  }
  // The error text is stored before known() runs below; whoever wakes from wait_for_device_starts
  // relies on that order.
  if (auto ok = mic_capture_thread(*shared, send, start); !ok)
    shared->link->error.set(fmt::format("Mikrofon: {}", ok.error()));
  start.known();
}

// The device callback does the playing. This thread opens the stream and then only keeps it alive,
// because the stream object lives in this function's scope.
Status speaker_thread(std::shared_ptr<SessionAudioShared> shared, DeviceStart& start) {
  auto host = audio_host();
  auto choice = choose_stream(*host, false);
  if (!choice) return fail(choice.error());
  const AudioDevice device = choice->device;
  const StreamConfig* config = &choice->config;
  // Held by pointer because the lambda's own captures are const, and so that copies of the
  // callback share one flag.
  auto primed = std::make_shared<bool>(false);
  auto on_data = [shared, primed, c = *config](void* data, std::size_t count) {
    // The device counts single samples across channels: 960 samples in stereo are 480 frames.
    const std::size_t frames = count / c.channels;
    auto pulled = playback_pull(shared->jitter, *primed, c.rate, frames);
    fill_speaker(c.format, data, count, c.channels, pulled);
  };
  auto on_error = [](const std::string& text) { capture_log(fmt::format("Lautsprecher-Fehler: {}", text)); };
  auto stream = host->open_output(device, *config, on_data, on_error);
  if (!stream) return fail(stream.error());
  log_stream(*host, device, *config, false);
  start.known();
  while (!shared->stop.load()) std::this_thread::sleep_for(50ms);
  return {};
}

void speaker_thread_main(std::shared_ptr<SessionAudioShared> shared) {
  DeviceStart start{*shared};
  if (auto ok = speaker_thread(shared, start); !ok)
    shared->link->error.set(fmt::format("Lautsprecher: {}", ok.error()));
  start.known();
}

}  // namespace

// The running total counts samples that are later trimmed too, so playback_pull can detect an
// arrival even when the size stays at the cap. With 11900 queued, a block of 480 gives 12380 and
// the oldest 380 go.
void jitter_push(JitterBuffer& buffer, std::span<const std::int16_t> block) {
  std::lock_guard lock(buffer.mutex);
  buffer.samples.insert(buffer.samples.end(), block.begin(), block.end());
  buffer.pushed += block.size();
  if (buffer.samples.size() > kJitterCap)
    buffer.samples.erase(buffer.samples.begin(),
                         buffer.samples.end() - static_cast<std::ptrdiff_t>(kJitterCap));
}

// Alternates between two states. Unprimed, it returns silence until enough sound is queued;
// primed, it consumes samples on each call until the queue runs short. The caller keeps the flag
// between calls, while the counters live in the buffer under its mutex.
std::vector<std::int16_t> playback_pull(JitterBuffer& buffer, bool& primed, std::uint32_t rate,
                                        std::size_t frames) {
  if (rate == 0) return std::vector<std::int16_t>(frames, 0);
  // Samples needed at 24 kHz, rounded down: 480 frames at 48000 Hz need 240. The product is formed
  // in 64 bits so it cannot overflow for realistic sizes.
  const std::size_t need = static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * kAudioRate / rate);
  std::vector<std::int16_t> taken;
  {
    std::lock_guard lock(buffer.mutex);
    if (!primed) {
      // Any arrival since the last look restarts the idle count; otherwise this pull's share is
      // added. At 240 samples per pull, the 20th pull without news reaches 4800 and the leftover
      // is dropped.
      if (buffer.pushed != buffer.seen_pushed) {
        buffer.seen_pushed = buffer.pushed;
        buffer.idle = 0;
      } else if ((buffer.idle += need) >= kStaleAfter) {
        buffer.samples.clear();
      }
      if (buffer.samples.size() < kPrefill) return std::vector<std::int16_t>(frames, 0);
      primed = true;
    }
    // Strictly more than the need is required, as one extra sample is taken below. On an underrun
    // the remaining samples stay queued towards the next prefill, and the idle count starts from
    // this moment.
    if (buffer.samples.size() <= need) {
      primed = false;
      buffer.seen_pushed = buffer.pushed;
      buffer.idle = 0;
      return std::vector<std::int16_t>(frames, 0);
    }
    // The extra sample covers the rounding. For 512 frames at 44100 Hz the need is 278, which
    // would resample to only 510; 279 gives 512. Any surplus output is ignored by fill_speaker.
    const auto end = buffer.samples.begin() + static_cast<std::ptrdiff_t>(need + 1);
    taken.assign(buffer.samples.begin(), end);
    buffer.samples.erase(buffer.samples.begin(), end);
  }
  auto out = resample_linear(taken, kAudioRate, rate);
  if (out.size() < frames) out.resize(frames, 0);
  return out;
}

std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> in, std::uint32_t from,
                                          std::uint32_t to) {
  const std::size_t n = in.size();
  if (n == 0 || from == 0 || to == 0) return {};
  if (from == to) return {in.begin(), in.end()};
  // Output length, rounded down but at least 1, so that non-empty input never vanishes. For
  // example, one sample from 48000 to 24000 Hz would otherwise give 0.
  const std::size_t m =
      std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<std::uint64_t>(n) * to / from));
  const float ratio = static_cast<float>(from) / static_cast<float>(to);
  std::vector<std::int16_t> out(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Position in the input for output sample j. From 24000 to 48000 Hz, {0, 100} is read at 0,
    // 0.5, 1 and 1.5, which gives 0, 50, 100, 100.
    const float pos = ratio * static_cast<float>(j);
    const auto k = static_cast<std::size_t>(std::floor(pos));
    const float t = pos - static_cast<float>(k);
    const float a = k < n ? in[k] : 0.0f;
    // Past the end the last sample is held, since the next block is not known here.
    const float b = k + 1 < n ? in[k + 1] : in[n - 1];
    out[j] = saturate(a + t * (b - a));
  }
  return out;
}

void mix_to_mono(SampleFormat format, const void* samples, std::size_t count, std::uint16_t channels,
                 std::vector<std::int16_t>& out) {
  if (channels == 0) return;
  // An incomplete frame at the end is left out.
  const std::size_t frames = count / channels;
  out.reserve(out.size() + frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t base = f * channels;
    if (format == SampleFormat::F32) {
      const auto* s = static_cast<const float*>(samples) + base;
      float sum = 0;
      for (std::uint16_t c = 0; c < channels; ++c) sum += s[c];
      // Averaging keeps the level independent of the channel count. The clamp comes before scaling
      // so that samples beyond full scale still fit 16 bits.
      const float v = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
      out.push_back(static_cast<std::int16_t>(v * 32767.0f));
    } else if (format == SampleFormat::I16) {
      const auto* s = static_cast<const std::int16_t*>(samples) + base;
      // A 32-bit sum is needed: two channels at 30000 add up to 60000, beyond 16 bits, before the
      // division brings it back to 30000.
      std::int32_t sum = 0;
      for (std::uint16_t c = 0; c < channels; ++c) sum += s[c];
      out.push_back(static_cast<std::int16_t>(sum / channels));
    } else if (format == SampleFormat::U16) {
      const auto* s = static_cast<const std::uint16_t*>(samples) + base;
      std::int32_t sum = 0;
      // Unsigned samples are centred on 32768, so 32768 maps to 0 and 0 maps to -32768.
      for (std::uint16_t c = 0; c < channels; ++c) sum += static_cast<std::int32_t>(s[c]) - 32768;
      out.push_back(static_cast<std::int16_t>(sum / channels));
    } else {
      return;
    }
  }
}

void fill_speaker(SampleFormat format, void* samples, std::size_t count, std::uint16_t channels,
                  std::span<const std::int16_t> pulled) {
  if (channels == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    // All channels of a frame get the same mono sample: in stereo, i = 6 and i = 7 both read index
    // 3.
    const std::size_t k = i / channels;
    const std::int16_t v = k < pulled.size() ? pulled[k] : 0;
    if (format == SampleFormat::F32)
      static_cast<float*>(samples)[i] = static_cast<float>(v) / 32768.0f;
    else if (format == SampleFormat::I16)
      static_cast<std::int16_t*>(samples)[i] = v;
    else if (format == SampleFormat::U16)
      static_cast<std::uint16_t*>(samples)[i] =
          static_cast<std::uint16_t>(static_cast<std::int32_t>(v) + 32768);
  }
}

// One frame holds 440 * 480 / 24000 = 8.8 periods, so restarting the phase per frame would make a
// jump at each seam.
std::vector<std::int16_t> tone_frame(Tone& tone) {
  constexpr float kAdvance = 0.11519174f;  // 2 pi * 440 / 24000
  constexpr float kTwoPi = 6.2831855f;
  std::vector<std::int16_t> frame(kFrameSamples);
  for (auto& s : frame) {
    s = saturate(std::sin(tone.phase) * 12000.0f);
    tone.phase += kAdvance;
    // Wrapping changes nothing audible but keeps the phase small; a growing float would lose
    // precision.
    if (tone.phase > kTwoPi) tone.phase -= kTwoPi;
  }
  return frame;
}

std::array<std::uint8_t, 44> wav_header(std::uint32_t samples) {
  std::array<std::uint8_t, 44> h{};
  // Two bytes per sample: 480 samples give 960 data bytes and a RIFF size of 996, which leaves out
  // the first 8 of the 44 header bytes.
  const std::uint32_t data_bytes = samples * 2u;
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], data_bytes + 36u);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put_u32(&h[16], 16);
  // Format 1 is plain PCM, followed by one channel, the sample rate, 48000 bytes per second, 2
  // bytes per frame and 16 bits per sample.
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], kAudioRate);
  put_u32(&h[28], kAudioRate * 2);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data_bytes);
  return h;
}

// The stop flag has to be set before joining, as both thread loops end only when they see it.
SessionAudio::~SessionAudio() {
  stop_session_audio(*this);
  for (auto& t : threads_) join_thread(std::move(t));
}

std::unique_ptr<SessionAudio> start_session_audio(std::shared_ptr<AudioLink> link, SendCallback send) {
  const auto mic_env = env_string("QX_AUDIO_MIC");
  // The variable can only switch the microphone on: any value other than "1" leaves the setting in
  // charge.
  link->mic_on.store(session_mic_on() || (mic_env && *mic_env == "1"));
  link->sound_on.store(session_sound_on());
  auto shared = std::make_shared<SessionAudioShared>();
  shared->link = link;
  shared->dump = open_dump();
  // Only the presence of the variable counts, not its value.
  const bool tone = env_string("QX_AUDIO_TONE").has_value();
  auto audio = std::make_unique<SessionAudio>(shared);
  auto mic = start_thread("Mikrofon",
                          [shared, send = std::move(send), tone] { mic_thread_main(shared, send, tone); });
  if (mic) {
    audio->adopt(std::move(*mic));
  } else {
    link->error.set(fmt::format("Mikrofon: {}", mic.error()));
    // A thread that did not start cannot report itself, so it is counted here, after its error
    // text. Without this the count would stay below 2 and each wait would time out.
    device_start_known(*shared);
  }
  auto speaker = start_thread("Lautsprecher", [shared] { speaker_thread_main(shared); });
  if (speaker) {
    audio->adopt(std::move(*speaker));
  } else {
    link->error.set(fmt::format("Lautsprecher: {}", speaker.error()));
    device_start_known(*shared);
  }
  return audio;
}

bool wait_for_device_starts(SessionAudio& audio, std::chrono::milliseconds timeout) {
  DeviceStarts& starts = audio.shared().starts;
  std::unique_lock lock(starts.mutex);
  // The predicate is tested before sleeping and after each wake-up, so outcomes known before the
  // call return true at once.
  return starts.changed.wait_for(lock, timeout, [&] { return starts.known >= 2; });
}

// May be called more than once: a later call finds no dump and returns after setting the flag
// again. It does not wait for the threads.
void stop_session_audio(SessionAudio& audio) {
  SessionAudioShared& s = audio.shared();
  s.stop.store(true);
  std::lock_guard lock(s.dump_mutex);
  if (!s.dump) return;
  AudioDump dump = std::move(*s.dump);
  // Emptied under dump_mutex, so a packet arriving later finds no dump and cannot write to the
  // closed descriptor.
  s.dump.reset();
  const auto header = wav_header(dump.samples);
  if (::lseek(dump.fd, 0, SEEK_SET) == 0) (void)write_all(dump.fd, header.data(), header.size());
  capture_log(fmt::format("Audio-Mitschnitt: {} ({} Samples)", dump.path, dump.samples));
  ::close(dump.fd);
}

// The sequence number is unused; blocks are queued in the order of the calls.
void receive_audio_packet(SessionAudio& audio, std::uint32_t, std::span<const std::uint8_t> payload) {
  SessionAudioShared& s = audio.shared();
  AudioLink& link = *s.link;
  link.packets_received.fetch_add(1);
  // Such a packet is counted as received but changes neither level, dump nor queue.
  if (payload.size() < 4) return;
  const auto block = adpcm_decode(payload);
  link.remote_level.store(block_level(block));
  {
    std::lock_guard lock(s.dump_mutex);
    // The sample count grows only after a complete write, since the final header takes its sizes
    // from it.
    if (s.dump && write_all(s.dump->fd, block.data(), block.size() * sizeof(std::int16_t)))
      s.dump->samples += static_cast<std::uint32_t>(block.size());
  }
  // Tested last, so with sound off the level and the dump still follow the peer.
  if (!link.sound_on.load()) return;
  jitter_push(s.jitter, block);
}

namespace {

std::vector<std::string> device_names(bool (*has)(AudioDevice)) {
  auto host = audio_host();
  auto devices = host->devices();
  if (!devices) return {};
  std::vector<std::string> names;
  for (AudioDevice d : *devices) {
    auto name = host->device_name(d);
    if (name && has(d)) names.push_back(std::move(*name));
  }
  // unique() removes only neighbouring repeats, so the sort must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::vector<std::string> list_input_devices() {
  return device_names(device_has_input);
}

std::vector<std::string> list_output_devices() {
  return device_names(device_has_output);
}

std::string default_device_name_of(bool input) {
  auto host = audio_host();
  auto device = input ? host->default_input() : host->default_output();
  if (!device) return "-";
  auto name = host->device_name(*device);
  return name && !name->empty() ? *name : std::string("-");
}

bool device_has_input(AudioDevice device) {
  // A device counts as an input when at least one input configuration can be listed; a failed
  // query counts as no input.
  auto configs = audio_host()->input_configs(device);
  return configs && !configs->empty();
}

bool device_has_output(AudioDevice device) {
  auto configs = audio_host()->output_configs(device);
  return configs && !configs->empty();
}

SendCallback bounded_audio_send(SendCallback send, std::function<std::size_t()> backlog, std::size_t limit,
                                std::shared_ptr<AudioLink> link) {
  return [send = std::move(send), backlog = std::move(backlog), limit,
          link = std::move(link)](SessionMessage m) {
    // Only audio is ever dropped; other messages pass however long the queue is. At a limit of 50,
    // a backlog of 50 still sends and 51 drops. An empty backlog function turns the limit off.
    if (std::holds_alternative<msg::Audio>(m) && backlog && backlog() > limit) {
      link->packets_dropped.fetch_add(1);
      return;
    }
    send(std::move(m));
  };
}

}  // namespace ze
