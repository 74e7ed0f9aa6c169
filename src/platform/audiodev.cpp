#include "platform/audiodev.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ze {
namespace {

// PortAudio's set-up, opening and closing are not safe from several threads
// at once; one lock covers them. It is never held inside a data callback.
std::mutex pa_mutex;
bool pa_ready = false;
std::string pa_failure;

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// The sound libraries write every probe that fails (no server, no card) to
// standard error; the session audio reports through its own texts instead.
void silence_sound_libraries() {
  snd_lib_error_set_handler(quiet_alsa);
  using JackSink = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<JackSink>(dlsym(RTLD_DEFAULT, name))) set(quiet_jack);
  }
}

// PortAudio's ALSA layer aborts the process on a configuration without any
// PCM definitions (a missing or empty ALSA_CONFIG_PATH file); such a
// machine has no ALSA devices, so it is not asked at all.
bool alsa_has_pcm_definitions() {
  if (snd_config_update() < 0 || !snd_config) return false;
  snd_config_t* pcm = nullptr;
  return snd_config_search(snd_config, "pcm", &pcm) >= 0;
}

// Initialises PortAudio once for the life of the process; call under pa_mutex.
Status ensure_portaudio() {
  if (pa_ready) return {};
  if (!pa_failure.empty()) return fail(pa_failure);
  silence_sound_libraries();
  if (!alsa_has_pcm_definitions()) {
    pa_failure = backend_error_text("ALSA-Konfiguration ohne PCM-Geraete");
    return fail(pa_failure);
  }
  if (PaError e = Pa_Initialize(); e != paNoError) {
    pa_failure = backend_error_text(Pa_GetErrorText(e));
    return fail(pa_failure);
  }
  pa_ready = true;
  return {};
}

std::string pa_error_text(PaError e) {
  switch (e) {
    case paDeviceUnavailable:
    case paInvalidDevice:
      return std::string(kDeviceGone);
    case paSampleFormatNotSupported:
    case paInvalidChannelCount:
    case paInvalidSampleRate:
      return std::string(kStreamTypeUnsupported);
    default:
      return backend_error_text(Pa_GetErrorText(e));
  }
}

std::optional<PaSampleFormat> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return paFloat32;
    case SampleFormat::I16:
      return paInt16;
    case SampleFormat::I32:
      return paInt32;
    case SampleFormat::I8:
      return paInt8;
    case SampleFormat::U8:
      return paUInt8;
    default:
      return std::nullopt;
  }
}

struct Callbacks {
  InputCallback input;
  OutputCallback output;
  StreamErrorCallback error;
  std::uint16_t channels = 1;
  std::atomic<bool> closing{false};
};

int pa_callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  const std::size_t count = static_cast<std::size_t>(frames) * cb->channels;
  if (cb->input && in) cb->input(in, count);
  if (cb->output && out) cb->output(out, count);
  return paContinue;
}

// A stream that ends without being asked to (its device went away).
void pa_finished(void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  if (!cb->closing.load() && cb->error) cb->error("Datenstrom beendet");
}

class PaAudioStream : public AudioStream {
 public:
  PaAudioStream(PaStream* stream, std::unique_ptr<Callbacks> callbacks)
      : stream_(stream), callbacks_(std::move(callbacks)) {}
  ~PaAudioStream() override {
    callbacks_->closing.store(true);
    std::lock_guard lock(pa_mutex);
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

 private:
  PaStream* stream_;
  std::unique_ptr<Callbacks> callbacks_;
};

class PortAudioHost : public AudioHost {
 public:
  Result<std::vector<AudioDevice>> devices() override {
    std::lock_guard lock(pa_mutex);
    if (auto ok = ensure_portaudio(); !ok) return fail(ok.error());
    const int n = Pa_GetDeviceCount();
    if (n < 0) return fail(pa_error_text(n));
    std::vector<AudioDevice> out;
    for (int i = 0; i < n; ++i) out.push_back(AudioDevice{i});
    return out;
  }

  Result<std::string> device_name(AudioDevice device) override {
    std::lock_guard lock(pa_mutex);
    const PaDeviceInfo* info = info_of(device);
    if (!info || !info->name) return fail(std::string(kDeviceGone));
    return std::string(info->name);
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
    return default_config(device, true);
  }
  Result<StreamConfig> default_output_config(AudioDevice device) override {
    return default_config(device, false);
  }

  Result<std::unique_ptr<AudioStream>> open_input(AudioDevice device, const StreamConfig& config,
                                                  InputCallback data, StreamErrorCallback error) override {
    auto cb = std::make_unique<Callbacks>();
    cb->input = std::move(data);
    cb->error = std::move(error);
    return open(device, config, true, std::move(cb));
  }

  Result<std::unique_ptr<AudioStream>> open_output(AudioDevice device, const StreamConfig& config,
                                                   OutputCallback data, StreamErrorCallback error) override {
    auto cb = std::make_unique<Callbacks>();
    cb->output = std::move(data);
    cb->error = std::move(error);
    return open(device, config, false, std::move(cb));
  }

 private:
  // Call under pa_mutex.
  static const PaDeviceInfo* info_of(AudioDevice device) {
    if (!ensure_portaudio()) return nullptr;
    if (device.index < 0 || device.index >= Pa_GetDeviceCount()) return nullptr;
    return Pa_GetDeviceInfo(device.index);
  }

  static int channels_of(const PaDeviceInfo& info, bool input) {
    return input ? info.maxInputChannels : info.maxOutputChannels;
  }

  std::optional<AudioDevice> default_device(bool input) {
    std::lock_guard lock(pa_mutex);
    if (!ensure_portaudio()) return std::nullopt;
    PaDeviceIndex i = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (i == paNoDevice || i < 0) return std::nullopt;
    return AudioDevice{i};
  }

  Result<std::vector<StreamConfig>> configs(AudioDevice device, bool input) {
    auto def = default_config(device, input);
    if (!def) {
      // A device without channels in this direction offers nothing.
      std::lock_guard lock(pa_mutex);
      const PaDeviceInfo* info = info_of(device);
      if (info && channels_of(*info, input) <= 0) return std::vector<StreamConfig>{};
      return fail(def.error());
    }
    return std::vector<StreamConfig>{*def};
  }

  // PortAudio converts to 32-bit float for every device; it is the format
  // the device layer offers by default, with at most two channels.
  Result<StreamConfig> default_config(AudioDevice device, bool input) {
    std::lock_guard lock(pa_mutex);
    if (auto ok = ensure_portaudio(); !ok) return fail(ok.error());
    const PaDeviceInfo* info = info_of(device);
    if (!info) return fail(std::string(kDeviceGone));
    const int channels = std::min(channels_of(*info, input), 2);
    if (channels <= 0 || info->defaultSampleRate < 1) return fail(std::string(kStreamTypeUnsupported));
    return StreamConfig{static_cast<std::uint32_t>(info->defaultSampleRate),
                        static_cast<std::uint16_t>(channels), SampleFormat::F32};
  }

  Result<std::unique_ptr<AudioStream>> open(AudioDevice device, const StreamConfig& config, bool input,
                                            std::unique_ptr<Callbacks> cb) {
    auto format = pa_format(config.format);
    if (!format || config.channels == 0 || config.rate == 0) return fail(std::string(kStreamTypeUnsupported));
    std::lock_guard lock(pa_mutex);
    if (auto ok = ensure_portaudio(); !ok) return fail(ok.error());
    const PaDeviceInfo* info = info_of(device);
    if (!info) return fail(std::string(kDeviceGone));
    PaStreamParameters p{};
    p.device = device.index;
    p.channelCount = config.channels;
    p.sampleFormat = *format;
    // The high latency survives a loaded machine; the jitter buffer in front
    // of it is what decides the delay anyway.
    p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultHighOutputLatency;
    cb->channels = config.channels;
    PaStream* stream = nullptr;
    PaError e = Pa_OpenStream(&stream, input ? &p : nullptr, input ? nullptr : &p, config.rate,
                              paFramesPerBufferUnspecified, paNoFlag, pa_callback, cb.get());
    if (e != paNoError) return fail(pa_error_text(e));
    Pa_SetStreamFinishedCallback(stream, pa_finished);
    if (e = Pa_StartStream(stream); e != paNoError) {
      Pa_CloseStream(stream);
      return fail(pa_error_text(e));
    }
    return std::unique_ptr<AudioStream>(std::make_unique<PaAudioStream>(stream, std::move(cb)));
  }
};

std::mutex host_mutex;
std::shared_ptr<AudioHost> current_host;

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  static constexpr std::string_view names[] = {"I8",  "I16", "I32", "I64", "U8",
                                               "U16", "U32", "U64", "F32", "F64"};
  return names[static_cast<std::size_t>(format)];
}

std::string backend_error_text(std::string_view description) {
  return fmt::format("A backend-specific error has occurred: {}", description);
}

std::shared_ptr<AudioHost> audio_host() {
  std::lock_guard lock(host_mutex);
  if (!current_host) current_host = std::make_shared<PortAudioHost>();
  return current_host;
}

void set_audio_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(host_mutex);
  current_host = std::move(host);
}

}  // namespace ze
