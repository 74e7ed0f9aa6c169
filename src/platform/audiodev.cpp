#include "platform/audiodev.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/alsadev.h"
#include "platform/pulsedev.h"

namespace ze {
namespace {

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
  static const std::shared_ptr<PulseAudioHost> pulse = make_pulse_host();
  static const std::shared_ptr<AudioHost> alsa = make_alsa_host();
  {
    std::lock_guard lock(host_mutex);
    if (current_host) return current_host;
  }
  const char* layer = std::getenv("QX_AUDIO_LAYER");
  const std::string_view choice = layer ? layer : "";
  if (choice == "alsa") return alsa;
  if (choice == "pulse") return pulse;
  return pulse->reachable() ? std::shared_ptr<AudioHost>(pulse) : alsa;
}

void set_audio_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(host_mutex);
  current_host = std::move(host);
}

}  // namespace ze
