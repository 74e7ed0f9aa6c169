#include "platform/alsadev.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ze {
namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// ALSA writes every failed probe to standard error; its texts come back to
// the caller as results instead.
void silence_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa); });
}

std::string error_text(int error) {
  if (error == -ENODEV || error == -ENOENT || error == -ENXIO) return std::string(kDeviceGone);
  if (error == -EINVAL) return std::string(kStreamTypeUnsupported);
  return backend_error_text(snd_strerror(error));
}

// Without any PCM definitions (a missing or empty configuration) there is
// nothing to list, and some of ALSA's calls would abort on it.
bool has_pcm_definitions() {
  if (snd_config_update() < 0 || !snd_config) return false;
  snd_config_t* pcm = nullptr;
  return snd_config_search(snd_config, "pcm", &pcm) >= 0;
}

// The devices worth offering: the default one and each card's own device
// with rate and format conversion; ALSA lists many more views of a card.
bool offered(const std::string& name) {
  return name == "default" || name.starts_with("sysdefault:") || name.starts_with("plughw:");
}

struct Hint {
  std::string name;
  bool input = true;
  bool output = true;
};

std::vector<Hint> hints() {
  std::vector<Hint> out;
  if (!has_pcm_definitions()) return out;
  void** list = nullptr;
  if (snd_device_name_hint(-1, "pcm", &list) < 0 || !list) return out;
  for (void** h = list; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    if (name && offered(name)) {
      const std::string io = ioid ? ioid : "";
      out.push_back({name, io != "Output", io != "Input"});
    }
    std::free(name);
    std::free(ioid);
  }
  snd_device_name_free_hint(list);
  return out;
}

struct Pcm {
  snd_pcm_t* pcm = nullptr;
  Pcm() = default;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  ~HwParams() { snd_pcm_hw_params_free(p); }
};

Status open_pcm(Pcm& pcm, const std::string& name, bool input) {
  if (!has_pcm_definitions()) return fail(std::string(kDeviceGone));
  const int rc = snd_pcm_open(&pcm.pcm, name.c_str(),
                              input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    pcm.pcm = nullptr;
    return fail(error_text(rc));
  }
  return {};
}

// Float samples at 48 kHz when the device takes them, else its nearest
// rate; one or two channels.
Result<StreamConfig> probe_config(const std::string& name, bool input) {
  Pcm pcm;
  if (auto ok = open_pcm(pcm, name, input); !ok) return fail(ok.error());
  HwParams hw;
  if (!hw.p || snd_pcm_hw_params_any(pcm.pcm, hw.p) < 0 ||
      snd_pcm_hw_params_set_access(pcm.pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm.pcm, hw.p, SND_PCM_FORMAT_FLOAT) < 0)
    return fail(std::string(kStreamTypeUnsupported));
  unsigned rate = 48000;
  if (snd_pcm_hw_params_test_rate(pcm.pcm, hw.p, rate, 0) < 0 &&
      snd_pcm_hw_params_set_rate_near(pcm.pcm, hw.p, &rate, nullptr) < 0)
    return fail(std::string(kStreamTypeUnsupported));
  unsigned lo = 0, hi = 0;
  if (snd_pcm_hw_params_get_channels_min(hw.p, &lo) < 0 || snd_pcm_hw_params_get_channels_max(hw.p, &hi) < 0)
    return fail(std::string(kStreamTypeUnsupported));
  const unsigned channels = std::max(lo, std::min(hi, 2u));
  if (channels == 0 || channels > 2 || rate == 0) return fail(std::string(kStreamTypeUnsupported));
  return StreamConfig{rate, static_cast<std::uint16_t>(channels), SampleFormat::F32};
}

// Sets the stream up for 10 ms periods and four periods of buffer.
Status configure(snd_pcm_t* pcm, const StreamConfig& config, bool input, snd_pcm_uframes_t& period) {
  HwParams hw;
  unsigned rate = config.rate;
  period = std::max<snd_pcm_uframes_t>(config.rate / 100, 32);
  snd_pcm_uframes_t buffer = period * 4;
  if (!hw.p || snd_pcm_hw_params_any(pcm, hw.p) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw.p, SND_PCM_FORMAT_FLOAT) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw.p, config.channels) < 0 ||
      snd_pcm_hw_params_set_rate_near(pcm, hw.p, &rate, nullptr) < 0 || rate != config.rate)
    return fail(std::string(kStreamTypeUnsupported));
  snd_pcm_hw_params_set_period_size_near(pcm, hw.p, &period, nullptr);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw.p, &buffer);
  if (int rc = snd_pcm_hw_params(pcm, hw.p); rc < 0) return fail(error_text(rc));
  snd_pcm_hw_params_current(pcm, hw.p);
  snd_pcm_hw_params_get_period_size(hw.p, &period, nullptr);
  snd_pcm_sw_params_t* sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) == 0) {
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    if (!input) snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
    snd_pcm_sw_params(pcm, sw);
    snd_pcm_sw_params_free(sw);
  }
  if (int rc = snd_pcm_prepare(pcm); rc < 0) return fail(error_text(rc));
  if (input)
    if (int rc = snd_pcm_start(pcm); rc < 0) return fail(error_text(rc));
  return {};
}

class AlsaStream : public AudioStream {
 public:
  AlsaStream(snd_pcm_t* pcm, std::uint16_t channels, snd_pcm_uframes_t period, InputCallback input,
             OutputCallback output, StreamErrorCallback error)
      : pcm_(pcm),
        channels_(channels),
        period_(period),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {
    thread_ = std::thread([this] { run(); });
  }
  AlsaStream(const AlsaStream&) = delete;
  AlsaStream& operator=(const AlsaStream&) = delete;
  ~AlsaStream() override {
    stop_.store(true);
    thread_.join();
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }

 private:
  // An overrun or underrun is mended in place; anything else ends the stream.
  bool recover(int rc) {
    if (rc == -EAGAIN) return true;
    if ((rc == -EPIPE || rc == -ESTRPIPE) && snd_pcm_recover(pcm_, rc, 1) == 0) {
      if (input_) snd_pcm_start(pcm_);
      return true;
    }
    if (error_) error_(error_text(rc));
    return false;
  }

  void run() {
    std::vector<float> buffer(period_ * channels_);
    while (!stop_.load()) {
      const int ready = snd_pcm_wait(pcm_, 100);
      if (ready == 0) continue;
      if (ready < 0 && !recover(ready)) return;
      if (input_) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, buffer.data(), period_);
        if (n < 0 && !recover(static_cast<int>(n))) return;
        if (n > 0) input_(buffer.data(), static_cast<std::size_t>(n) * channels_);
        continue;
      }
      snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
      if (room < 0) {
        if (!recover(static_cast<int>(room))) return;
        continue;
      }
      const auto frames = std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(room), period_);
      if (frames == 0) continue;
      output_(buffer.data(), frames * channels_);
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, buffer.data(), frames);
      if (n < 0 && !recover(static_cast<int>(n))) return;
    }
  }

  snd_pcm_t* pcm_;
  std::uint16_t channels_;
  snd_pcm_uframes_t period_;
  InputCallback input_;
  OutputCallback output_;
  StreamErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaHost : public AudioHost {
 public:
  AlsaHost() { silence_alsa(); }

  Result<std::vector<AudioDevice>> devices() override {
    std::lock_guard lock(mutex_);
    std::vector<AudioDevice> out;
    for (const Hint& h : hints()) out.push_back(AudioDevice{remember(h)});
    return out;
  }

  Result<std::string> device_name(AudioDevice device) override {
    std::lock_guard lock(mutex_);
    if (!known(device)) return fail(std::string(kDeviceGone));
    return registry_[device.index].name;
  }

  std::optional<AudioDevice> default_input() override { return default_device(true); }
  std::optional<AudioDevice> default_output() override { return default_device(false); }

  Result<std::vector<StreamConfig>> input_configs(AudioDevice device) override {
    return configs(device, true);
  }
  Result<std::vector<StreamConfig>> output_configs(AudioDevice device) override {
    return configs(device, false);
  }
  Result<StreamConfig> default_input_config(AudioDevice device) override {
    auto h = hint_of(device);
    if (!h) return fail(h.error());
    if (!h->input) return fail(std::string(kStreamTypeUnsupported));
    return probe_config(h->name, true);
  }
  Result<StreamConfig> default_output_config(AudioDevice device) override {
    auto h = hint_of(device);
    if (!h) return fail(h.error());
    if (!h->output) return fail(std::string(kStreamTypeUnsupported));
    return probe_config(h->name, false);
  }

  Result<std::unique_ptr<AudioStream>> open_input(AudioDevice device, const StreamConfig& config,
                                                  InputCallback data, StreamErrorCallback error) override {
    return open(device, config, true, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<AudioStream>> open_output(AudioDevice device, const StreamConfig& config,
                                                   OutputCallback data, StreamErrorCallback error) override {
    return open(device, config, false, nullptr, std::move(data), std::move(error));
  }

 private:
  bool known(AudioDevice d) const { return d.index >= 0 && d.index < static_cast<int>(registry_.size()); }

  int remember(const Hint& h) {
    for (std::size_t i = 0; i < registry_.size(); ++i)
      if (registry_[i].name == h.name) {
        registry_[i] = h;
        return static_cast<int>(i);
      }
    registry_.push_back(h);
    return static_cast<int>(registry_.size() - 1);
  }

  Result<Hint> hint_of(AudioDevice device) {
    std::lock_guard lock(mutex_);
    if (!known(device)) return fail(std::string(kDeviceGone));
    return registry_[device.index];
  }

  std::optional<AudioDevice> default_device(bool input) {
    std::lock_guard lock(mutex_);
    for (const Hint& h : hints())
      if (h.name == "default" && (input ? h.input : h.output)) return AudioDevice{remember(h)};
    return std::nullopt;
  }

  Result<std::vector<StreamConfig>> configs(AudioDevice device, bool input) {
    auto h = hint_of(device);
    if (!h) return fail(h.error());
    if (!(input ? h->input : h->output)) return std::vector<StreamConfig>{};
    auto c = probe_config(h->name, input);
    if (!c) return fail(c.error());
    return std::vector<StreamConfig>{*c};
  }

  Result<std::unique_ptr<AudioStream>> open(AudioDevice device, const StreamConfig& config, bool input,
                                            InputCallback in, OutputCallback out, StreamErrorCallback error) {
    if (config.format != SampleFormat::F32 || config.channels == 0 || config.rate == 0)
      return fail(std::string(kStreamTypeUnsupported));
    auto h = hint_of(device);
    if (!h) return fail(h.error());
    Pcm pcm;
    if (auto ok = open_pcm(pcm, h->name, input); !ok) return fail(ok.error());
    snd_pcm_uframes_t period = 0;
    if (auto ok = configure(pcm.pcm, config, input, period); !ok) return fail(ok.error());
    snd_pcm_t* raw = std::exchange(pcm.pcm, nullptr);
    return std::unique_ptr<AudioStream>(std::make_unique<AlsaStream>(
        raw, config.channels, period, std::move(in), std::move(out), std::move(error)));
  }

  std::mutex mutex_;
  std::vector<Hint> registry_;
};

}  // namespace

std::shared_ptr<AudioHost> make_alsa_host() {
  return std::make_shared<AlsaHost>();
}

}  // namespace ze
