#pragma once
// The audio device layer: devices, their stream configurations and running
// streams. The real one speaks to the desktop's sound server where one runs
// and to ALSA otherwise; tests put a fake in its place, so the backend is
// chosen at run time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ze {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// A device of one backend, by that backend's number.
struct AudioDevice {
  int index = -1;
  bool operator==(const AudioDevice&) const = default;
};

// Interleaved samples of the stream's format: `count` samples in all
// channels together. Called on the backend's audio thread.
using InputCallback = std::function<void(const void* samples, std::size_t count)>;
using OutputCallback = std::function<void(void* samples, std::size_t count)>;
// A running stream's failure (a device that went away among them).
using StreamErrorCallback = std::function<void(const std::string& text)>;

// A started stream; destroying it stops and closes it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

// Error texts of configuration queries.
inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamTypeUnsupported =
    "The requested stream type is not supported by the device.";
std::string backend_error_text(std::string_view description);

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Every device; fails when the backend cannot list them.
  virtual Result<std::vector<AudioDevice>> devices() = 0;
  virtual Result<std::string> device_name(AudioDevice device) = 0;
  // None when there is no such device (or the backend is unusable).
  virtual std::optional<AudioDevice> default_input() = 0;
  virtual std::optional<AudioDevice> default_output() = 0;
  // The configurations a device offers; empty for none.
  virtual Result<std::vector<StreamConfig>> input_configs(AudioDevice device) = 0;
  virtual Result<std::vector<StreamConfig>> output_configs(AudioDevice device) = 0;
  virtual Result<StreamConfig> default_input_config(AudioDevice device) = 0;
  virtual Result<StreamConfig> default_output_config(AudioDevice device) = 0;
  // Builds and starts a stream.
  virtual Result<std::unique_ptr<AudioStream>> open_input(AudioDevice device, const StreamConfig& config,
                                                          InputCallback data, StreamErrorCallback error) = 0;
  virtual Result<std::unique_ptr<AudioStream>> open_output(AudioDevice device, const StreamConfig& config,
                                                           OutputCallback data,
                                                           StreamErrorCallback error) = 0;
};

// The process's device layer, chosen on each call: the one a test set, else
// the one QX_AUDIO_LAYER names ("pulse" or "alsa"), else the sound server
// when one answers and ALSA when none does.
std::shared_ptr<AudioHost> audio_host();
// Replaces the device layer (tests); an empty pointer brings the choice back.
void set_audio_host(std::shared_ptr<AudioHost> host);

}  // namespace ze
