#include "selftest/testsources.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "media/meetaudio.h"
#include "media/meetvideo.h"
#include "picture/h264.h"
#include "platform/audiodev.h"
#include "platform/camera.h"
#include "selftest/meetsupport.h"

namespace ze {

namespace {

using Steady = std::chrono::steady_clock;

// ---- camera -----------------------------------------------------------------

uint32_t even_side(uint32_t want, uint32_t most) {
  return std::clamp(want, 16u, most) & ~1u;
}

class PatternCamera : public CameraDevice {
 public:
  PatternCamera(uint32_t width, uint32_t height, uint32_t fps)
      : pattern_{width, height, 0}, interval_(std::chrono::microseconds(1'000'000 / std::max(fps, 1u))) {}
  std::string name() const override { return "Testbild"; }
  CameraFormat format() const override { return {pattern_.width, pattern_.height, CameraPixels::Nv12}; }
  Status start() override {
    due_ = Steady::now();
    return {};
  }
  void stop() override {}
  Result<CameraFrame> next_frame() override {
    std::this_thread::sleep_until(due_);
    due_ = std::max(due_ + interval_, Steady::now() - interval_);
    CameraFrame frame{{}, pattern_.width, pattern_.height, CameraPixels::Nv12};
    rgb_to_nv12(test_pattern_frame(pattern_), pattern_.width, pattern_.height, frame.bytes);
    return frame;
  }

 private:
  TestPattern pattern_;
  Steady::duration interval_;
  Steady::time_point due_ = Steady::now();
};

class PatternCameraLayer : public CameraLayer {
 public:
  Result<std::vector<CameraEntry>> cameras() override { return std::vector<CameraEntry>{{"Testbild", 0}}; }
  Result<std::unique_ptr<CameraDevice>> open(uint32_t index, uint32_t width, uint32_t height,
                                             uint32_t fps) override {
    if (index != 0) return fail(fmt::format("keine Kamera Nummer {}", index));
    return std::unique_ptr<CameraDevice>(
        std::make_unique<PatternCamera>(even_side(width, 1920), even_side(height, 1080), fps));
  }
};

// ---- sound ------------------------------------------------------------------

constexpr AudioDevice kToneMic{0};
constexpr AudioDevice kMeterSpeaker{1};
constexpr StreamConfig kToneConfig{48000, 1, SampleFormat::F32};

struct Meter {
  std::mutex mutex;
  PitchMeter pitch;
  std::uint64_t heard = 0;
};

Meter& meter() {
  static Meter m;
  return m;
}

// Calls step every 20 ms of the clock (late steps come back to back, a long
// stall is given up on) until the stream is dropped.
class PacedStream : public AudioStream {
 public:
  explicit PacedStream(std::function<void()> step) {
    thread_ = std::thread([this, step = std::move(step)] {
      pthread_setname_np(pthread_self(), "testton");
      auto due = Steady::now();
      while (!stop_.load()) {
        std::this_thread::sleep_until(due);
        step();
        due = std::max(due + std::chrono::milliseconds(20), Steady::now() - std::chrono::milliseconds(200));
      }
    });
  }
  ~PacedStream() override {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ToneHost : public AudioHost {
 public:
  Result<std::vector<AudioDevice>> devices() override {
    return std::vector<AudioDevice>{kToneMic, kMeterSpeaker};
  }
  Result<std::string> device_name(AudioDevice device) override {
    if (device == kToneMic) return std::string("Testton 440 Hz");
    if (device == kMeterSpeaker) return std::string(kToneMeterName);
    return fail(std::string(kDeviceGone));
  }
  std::optional<AudioDevice> default_input() override { return kToneMic; }
  std::optional<AudioDevice> default_output() override { return kMeterSpeaker; }
  Result<std::vector<StreamConfig>> input_configs(AudioDevice device) override {
    return device == kToneMic ? std::vector<StreamConfig>{kToneConfig} : std::vector<StreamConfig>{};
  }
  Result<std::vector<StreamConfig>> output_configs(AudioDevice device) override {
    return device == kMeterSpeaker ? std::vector<StreamConfig>{kToneConfig} : std::vector<StreamConfig>{};
  }
  Result<StreamConfig> default_input_config(AudioDevice device) override {
    if (device != kToneMic) return fail(std::string(kStreamTypeUnsupported));
    return kToneConfig;
  }
  Result<StreamConfig> default_output_config(AudioDevice device) override {
    if (device != kMeterSpeaker) return fail(std::string(kStreamTypeUnsupported));
    return kToneConfig;
  }
  Result<std::unique_ptr<AudioStream>> open_input(AudioDevice device, const StreamConfig& config,
                                                  InputCallback data, StreamErrorCallback) override {
    if (device != kToneMic || config != kToneConfig) return fail(std::string(kStreamTypeUnsupported));
    // The tone comes in bursts, 800 ms of tone after 200 ms of silence, as
    // speech does: a meeting's noise gate takes a tone that never pauses for
    // the room's noise and closes on it.
    return std::unique_ptr<AudioStream>(std::make_unique<PacedStream>(
        [data = std::move(data), phase = 0.0f, step = 0u, buf = std::vector<float>()]() mutable {
          const bool silent = step++ % 50 < 10;
          auto tone = silent ? std::vector<std::int16_t>(kTestToneSamples, 0) : test_tone(phase);
          buf.resize(tone.size());
          std::transform(tone.begin(), tone.end(), buf.begin(),
                         [](std::int16_t s) { return float(s) / 32768.0f; });
          data(buf.data(), buf.size());
        }));
  }
  Result<std::unique_ptr<AudioStream>> open_output(AudioDevice device, const StreamConfig& config,
                                                   OutputCallback data, StreamErrorCallback) override {
    if (device != kMeterSpeaker || config != kToneConfig) return fail(std::string(kStreamTypeUnsupported));
    return std::unique_ptr<AudioStream>(std::make_unique<PacedStream>(
        [data = std::move(data), buf = std::vector<float>(kTestToneSamples)]() mutable {
          std::fill(buf.begin(), buf.end(), 0.0f);
          data(buf.data(), buf.size());
          const auto samples = samples_to_i16(buf);
          const bool silent =
              std::all_of(samples.begin(), samples.end(), [](std::int16_t s) { return s == 0; });
          Meter& m = meter();
          std::lock_guard lock(m.mutex);
          if (silent) return;
          m.pitch.add(samples);
          m.heard += samples.size();
        }));
  }
};

}  // namespace

std::shared_ptr<CameraLayer> test_pattern_camera_layer() {
  return std::make_shared<PatternCameraLayer>();
}

std::shared_ptr<AudioHost> test_tone_audio_host() {
  return std::make_shared<ToneHost>();
}

ToneReading tone_meter_reading() {
  Meter& m = meter();
  std::lock_guard lock(m.mutex);
  return {m.pitch.pitch(), m.pitch.peak(), m.heard};
}

void use_test_sources_from_env() {
  const char* camera = std::getenv("QX_TESTKAMERA");
  if (camera && std::string_view(camera) == "1") set_camera_layer(test_pattern_camera_layer());
  if (std::getenv("QX_AUDIO_TONE")) set_audio_host(test_tone_audio_host());
}

}  // namespace ze
