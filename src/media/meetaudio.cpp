#include "media/meetaudio.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "audio/session_audio.h"
#include "media/echo.h"
#include "platform/audiodev.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kEchoBlock = ECHO_BLOCK;

void cap_ring(std::deque<float>& samples) {
  if (samples.size() > kMeetRingCap)
    samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(kMeetRingCap));
}

// Once a window has been played, every queue that never ran lower than the
// slack above a take loses what it held beyond that: it is delay nobody
// needs to absorb jitter.
void trim_standing_backlog(PlaybackQueues& playback, std::size_t played) {
  playback.window += played;
  if (playback.window < kPlaybackWindow) return;
  playback.window = 0;
  for (auto& [id, q] : playback.queues) {
    if (q.low_water != SIZE_MAX && q.low_water > kPlaybackSlack) {
      const std::size_t extra = std::min(q.low_water - kPlaybackSlack, q.samples.size());
      q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(extra));
    }
    q.low_water = SIZE_MAX;
  }
}

// The first device of the right direction whose name is the given one, byte
// for byte; else the system's default.
Result<AudioDevice> pick_device(AudioHost& host, const std::optional<std::string>& name, bool input) {
  if (name && !name->empty()) {
    auto devices = host.devices();
    if (!devices) return fail(devices.error());
    for (AudioDevice d : *devices) {
      auto n = host.device_name(d);
      if (n && *n == *name && (input ? device_has_input(d) : device_has_output(d))) return d;
    }
  }
  auto d = input ? host.default_input() : host.default_output();
  if (!d) return fail(input ? "kein Mikrofon gefunden" : "kein Lautsprecher gefunden");
  return *d;
}

struct Run {
  std::shared_ptr<AudioHost> host;
  AudioDevice mic, speaker;
  std::shared_ptr<MeetingFrames> frames;
  std::shared_ptr<PlaybackQueues> playback;
  std::shared_ptr<MeetingAudioState> state;
  AudioReport report;
};

// One turn of the frame loop; false when nobody takes frames any more.
bool frame_turn(Run& run, SampleRing& capture, SampleRing& far_end, FarAlignment& align,
                const EchoStage& echo, NoiseGate& gate) {
  std::vector<float> near(kMeetFrame), far(kMeetFrame), frame(kMeetFrame);
  if (!ring_take(capture, near)) {
    std::this_thread::sleep_for(4ms);
    return true;
  }
  far_end_take(far_end, align, far);
  for (std::size_t at = 0; at < kMeetFrame; at += kEchoBlock)
    echo(std::span(near).subspan(at, kEchoBlock), std::span(far).subspan(at, kEchoBlock),
         std::span(frame).subspan(at, kEchoBlock));
  MeetingAudioState& st = *run.state;
  if (st.gate_on.load()) {
    const GateVerdict v = gate_frame(gate, frame, st.gate_strictness.load());
    st.speaking.store(v.speaking);
    st.noise_level.store(v.noise_level);
  } else {
    st.speaking.store(true);
  }
  auto out = st.muted.load() ? std::vector<std::int16_t>(kMeetFrame, 0) : samples_to_i16(frame);
  return run.frames->push(std::move(out));
}

Status run_meeting_audio(Run& run) {
  AudioHost& host = *run.host;
  auto mic_config = host.default_input_config(run.mic);
  if (!mic_config) return fail(mic_config.error());
  auto speaker_config = host.default_output_config(run.speaker);
  if (!speaker_config) return fail(speaker_config.error());
  auto capture = std::make_shared<SampleRing>();
  auto far_end = std::make_shared<SampleRing>();

  const StreamConfig mc{mic_config->rate, mic_config->channels, SampleFormat::F32};
  auto mic = host.open_input(
      run.mic, mc,
      [capture, mc](const void* data, std::size_t count) {
        meeting_capture_callback(*capture, mc.channels, mc.rate, {static_cast<const float*>(data), count});
      },
      [report = run.report](const std::string& text) { report(fmt::format("Mikrofon: {}", text)); });
  if (!mic) return fail(mic.error());
  const StreamConfig sc{speaker_config->rate, speaker_config->channels, SampleFormat::F32};
  auto speaker = host.open_output(
      run.speaker, sc,
      [playback = run.playback, far_end, sc](void* data, std::size_t count) {
        meeting_playback_callback(*playback, *far_end, sc.channels, sc.rate,
                                  {static_cast<float*>(data), count});
      },
      [report = run.report](const std::string& text) { report(fmt::format("Lautsprecher: {}", text)); });
  if (!speaker) return fail(speaker.error());

  const EchoStage echo = make_echo_stage();
  NoiseGate gate;
  FarAlignment align;
  while (!run.state->stop.load())
    if (!frame_turn(run, *capture, *far_end, align, echo, gate)) break;
  return {};
}

void meeting_audio_thread_main(Run run) {
  if (auto ok = run_meeting_audio(run); !ok) run.report(fmt::format("Ton-Geraete: {}", ok.error()));
}

}  // namespace

void ring_append(SampleRing& ring, std::span<const float> samples) {
  std::lock_guard lock(ring.mutex);
  ring.samples.insert(ring.samples.end(), samples.begin(), samples.end());
  cap_ring(ring.samples);
}

bool ring_take(SampleRing& ring, std::span<float> out) {
  std::lock_guard lock(ring.mutex);
  if (ring.samples.size() < out.size()) return false;
  std::copy_n(ring.samples.begin(), out.size(), out.begin());
  ring.samples.erase(ring.samples.begin(), ring.samples.begin() + static_cast<std::ptrdiff_t>(out.size()));
  return true;
}

void far_end_take(SampleRing& far_end, FarAlignment& align, std::span<float> out) {
  std::lock_guard lock(far_end.mutex);
  auto& ring = far_end.samples;
  align.started = align.started || ring.size() >= out.size();
  align.low = std::min(align.low, ring.size());
  bool hold_back = false;
  if (align.started && ++align.turns >= kAlignTurns) {
    if (++align.windows == 2) {
      align.reference = align.low;
    } else if (align.reference && align.low > *align.reference + out.size()) {
      const std::size_t extra = ring.size() - *align.reference;
      ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(extra));
    } else if (align.reference && align.low + out.size() < *align.reference) {
      hold_back = true;
    }
    align.turns = 0;
    align.low = SIZE_MAX;
  }
  if (hold_back || ring.size() < out.size()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  std::copy_n(ring.begin(), out.size(), out.begin());
  ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(out.size()));
}

void playback_append(PlaybackQueues& playback, std::uint64_t participant,
                     std::span<const std::int16_t> samples) {
  std::lock_guard lock(playback.mutex);
  auto& q = playback.queues[participant].samples;
  q.insert(q.end(), samples.begin(), samples.end());
  if (q.size() > kPlaybackCap) q.erase(q.begin(), q.end() - static_cast<std::ptrdiff_t>(kPlaybackCap));
}

void playback_remove(PlaybackQueues& playback, std::uint64_t participant) {
  std::lock_guard lock(playback.mutex);
  playback.queues.erase(participant);
}

std::size_t playback_queued(PlaybackQueues& playback, std::uint64_t participant) {
  std::lock_guard lock(playback.mutex);
  auto it = playback.queues.find(participant);
  return it == playback.queues.end() ? 0 : it->second.samples.size();
}

std::vector<std::int32_t> playback_mix(PlaybackQueues& playback, std::size_t need) {
  std::vector<std::int32_t> mix(need, 0);
  std::lock_guard lock(playback.mutex);
  for (auto& [id, q] : playback.queues) {
    if (q.samples.size() < need) continue;
    for (std::size_t i = 0; i < need; ++i) mix[i] += q.samples[i];
    q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(need));
    q.low_water = std::min(q.low_water, q.samples.size());
  }
  trim_standing_backlog(playback, need);
  return mix;
}

void meeting_capture_callback(SampleRing& capture, std::uint16_t channels, std::uint32_t rate,
                              std::span<const float> samples) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::uint32_t r = std::max<std::uint32_t>(rate, 1);
  std::vector<float> mono;
  if (c < 2) {
    mono.assign(samples.begin(), samples.end());
  } else {
    mono.reserve(samples.size() / c + 1);
    for (std::size_t at = 0; at < samples.size(); at += c) {
      const std::size_t end = std::min(at + c, samples.size());
      float sum = 0.0f;
      for (std::size_t i = at; i < end; ++i) sum += samples[i];
      mono.push_back(sum / static_cast<float>(c));
    }
  }
  if (r != kMeetRate && !mono.empty()) {
    const std::size_t frames = mono.size();
    const auto m = static_cast<std::size_t>(std::floor(static_cast<double>(frames) * kMeetRate / r));
    std::vector<float> out(m);
    for (std::size_t i = 0; i < m; ++i) {
      const double p = static_cast<double>(r) * static_cast<double>(i) / kMeetRate;
      const auto i0 = static_cast<std::size_t>(std::floor(p));
      const std::size_t i1 = std::min(i0 + 1, frames - 1);
      const double t = p - static_cast<double>(i0);
      out[i] = static_cast<float>((1.0 - t) * mono[i0] + t * mono[i1]);
    }
    mono = std::move(out);
  }
  ring_append(capture, mono);
}

void meeting_playback_callback(PlaybackQueues& playback, SampleRing& far_end, std::uint16_t channels,
                               std::uint32_t rate, std::span<float> out) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::uint32_t r = std::max<std::uint32_t>(rate, 1);
  const std::size_t frames = out.size() / c;
  const std::size_t need = static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * kMeetRate / r);
  const std::vector<std::int32_t> mix = playback_mix(playback, need);
  std::vector<float> played(need);
  for (std::size_t i = 0; i < need; ++i)
    played[i] = static_cast<float>(std::clamp<std::int32_t>(mix[i], -32768, 32767)) / 32768.0f;
  ring_append(far_end, played);
  std::fill(out.begin(), out.end(), 0.0f);
  if (need == 0) return;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t from =
        r == kMeetRate ? i : static_cast<std::size_t>(static_cast<std::uint64_t>(i) * kMeetRate / r);
    if (r == kMeetRate && from >= need) break;
    const float v = played[std::min(from, need - 1)];
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * c), c, v);
  }
}

std::vector<std::int16_t> samples_to_i16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = samples[i];
    if (std::isnan(v)) continue;
    out[i] = static_cast<std::int16_t>(std::trunc(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
  }
  return out;
}

GateVerdict gate_frame(NoiseGate& gate, std::span<float> frame, std::uint32_t strictness) {
  const float s = static_cast<float>(std::min<std::uint32_t>(strictness, 100));
  double squares = 0;
  for (float v : frame) squares += static_cast<double>(v) * v;
  const float rms =
      frame.empty() ? 0.0f : static_cast<float>(std::sqrt(squares / static_cast<double>(frame.size())));
  if (!gate.measured) {
    gate.floor = rms;
    gate.measured = true;
  } else if (rms < gate.floor) {
    gate.floor = 0.85f * gate.floor + 0.15f * rms;
  } else {
    gate.floor = 0.9995f * gate.floor + 0.0005f * rms;
  }
  const float level = gate.floor * 10000.0f;
  const auto noise = static_cast<std::uint32_t>(std::clamp(level, 0.0f, 4294967040.0f));
  if (gate.warmup > 0) {
    --gate.warmup;
    return {true, noise};
  }
  const float threshold = std::max((2.0f + 6.0f * s / 100.0f) * gate.floor, 0.0015f + 0.01f * s / 100.0f);
  float target = 0.0f;
  if (rms > threshold) {
    gate.hold = 15;
    target = 1.0f;
  } else if (gate.hold > 0) {
    --gate.hold;
    target = gate.hold > 0 ? 1.0f : 0.0f;
  }
  const float step = target > gate.gain ? 1.0f / 384.0f : 1.0f / 1920.0f;
  for (float& v : frame) {
    if (std::fabs(gate.gain - target) > 1.1920929e-7f)
      gate.gain =
          target > gate.gain ? std::min(gate.gain + step, target) : std::max(gate.gain - step, target);
    v *= gate.gain;
  }
  return {target > 0.5f, noise};
}

void report_to_stderr(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

EchoStage make_echo_stage() {
  auto canceller = std::make_shared<EchoCanceller>(new_echo_canceller());
  return [canceller](std::span<const float> near, std::span<const float> far, std::span<float> out) {
    const auto cleaned =
        cancel_echo_block(*canceller, std::span<const float, ECHO_BLOCK>(near.data(), ECHO_BLOCK),
                          std::span<const float, ECHO_BLOCK>(far.data(), ECHO_BLOCK));
    std::copy(cleaned.begin(), cleaned.end(), out.begin());
  };
}

MeetingAudio::~MeetingAudio() {
  state->stop.store(true);
  frames->close();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<MeetingAudio>> start_meeting_audio(const std::optional<std::string>& microphone,
                                                          const std::optional<std::string>& speaker,
                                                          AudioReport report) {
  auto host = audio_host();
  auto mic = pick_device(*host, microphone, true);
  if (!mic) return fail(mic.error());
  auto out = pick_device(*host, speaker, false);
  if (!out) return fail(out.error());
  auto audio = std::make_unique<MeetingAudio>();
  audio->mic_name = host->device_name(*mic).value_or("");
  audio->speaker_name = host->device_name(*out).value_or("");
  Run run{host, *mic, *out, audio->frames, audio->playback, audio->state, std::move(report)};
  try {
    audio->thread_ = std::thread([run = std::move(run)]() mutable {
      pthread_setname_np(pthread_self(), "meetaudio");
      meeting_audio_thread_main(std::move(run));
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return audio;
}

std::pair<std::vector<std::string>, std::vector<std::string>> list_audio_devices() {
  auto host = audio_host();
  auto devices = host->devices();
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  if (!devices) return out;
  for (AudioDevice d : *devices) {
    auto name = host->device_name(d);
    if (!name) continue;
    if (device_has_input(d)) out.first.push_back(*name);
    if (device_has_output(d)) out.second.push_back(*name);
  }
  return out;
}

}  // namespace ze
