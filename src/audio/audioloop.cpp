/*
 * Produces the text for two command-line audio checks. The device report asks the audio host for
 * its default devices and formats a line for each, with the error text in place of a configuration
 * that cannot be read. The loop test starts real session audio with a send callback that stores
 * payloads in a list; the calling thread empties that list every 20 ms and feeds it to the receive
 * path. The microphone thread fills the list while the caller drains it, so both take its mutex.
 */
#include "audio/audioloop.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/adpcm.h"
#include "audio/session_audio.h"
#include "platform/audiodev.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

// How long the report waits at most for both devices to have opened or
// failed; a hanging device layer still gets its report after that.
constexpr auto kDeviceStartLimit = 30s;

std::string config_text(const Result<StreamConfig>& config) {
  if (!config) return config.error();
  return fmt::format("{} Hz, {} Kanal(e), {}", config->rate, config->channels,
                     sample_format_name(config->format));
}

std::string device_line(AudioHost& host, bool input) {
  const char* label = input ? "Mikrofon:      " : "Lautsprecher:  ";
  auto device = input ? host.default_input() : host.default_output();
  if (!device) return fmt::format("{}{}\n", label, input ? "keines" : "keiner");
  auto name = host.device_name(*device);
  auto config = input ? host.default_input_config(*device) : host.default_output_config(*device);
  return fmt::format("{}{} ({})\n", label, name ? *name : std::string(), config_text(config));
}

struct LoopList {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> payloads;
};

}  // namespace

std::string audio_device_report() {
  auto host = audio_host();
  return device_line(*host, true) + device_line(*host, false) +
         fmt::format("Wire:          {} Hz mono, {} ms je Paket, {} Byte = {} kbit/s\n", kAudioRate, 20,
                     kFrameBytes, 97.2);
}

std::string audio_loopback_test(std::uint64_t seconds) {
  auto link = std::make_shared<AudioLink>();
  auto list = std::make_shared<LoopList>();
  // The callback holds its own share of the list, so a frame sent late still finds it alive.
  auto sink = [list](SessionMessage m) {
    if (auto* audio = std::get_if<msg::Audio>(&m)) {
      std::lock_guard lock(list->mutex);
      list->payloads.push_back(std::move(audio->data));
    }
  };
  auto audio = start_session_audio(link, sink);
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t k = 0;
  std::vector<std::vector<std::uint8_t>> taken;
  while (static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                 .count()) < seconds) {
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lock(list->mutex);
      // Swapping keeps the lock short: decoding runs after its release and does not hold up the
      // sender.
      taken.swap(list->payloads);
    }
    for (const auto& payload : taken) receive_audio_packet(*audio, ++k, payload);
    taken.clear();
  }
  // A device that is still finding out that it cannot open would be missing
  // from the report, which then looks like a working loop that sent nothing.
  (void)wait_for_device_starts(*audio, kDeviceStartLimit);
  // Read after the wait, when a failed device already has its text in link->error. Frames sent
  // since the last swap count as sent but are not played back, so the received count can be lower.
  const std::uint64_t sent = link->packets_sent.load();
  const std::uint64_t received = link->packets_received.load();
  const std::uint32_t level_out = link->mic_level.load();
  const std::uint32_t level_in = link->remote_level.load();
  const std::string error = link->error.get();
  // Includes the wait for the devices, as the sent count does.
  const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  const float rate = static_cast<float>(sent) / elapsed;
  // Counts payload only: 50 packets/s * 243 bytes * 8 bits = 97.2 kbit/s, the figure in the device
  // report.
  const float kbit = static_cast<float>(sent) * 243.0f * 8.0f / elapsed / 1000.0f;
  const std::string problem = error.empty() ? std::string() : fmt::format("\nPROBLEM: {}", error);
  std::string result = fmt::format(
      "Pakete gesendet {} ({:.1f}/s, erwartet {:.1f}/s), zurueckgespielt {}, Bitrate {:.0f} kbit/s, Pegel "
      "raus {} / "
      "rein {}{}",
      sent, rate, 50.0, received, kbit, level_out, level_in, problem);
  audio.reset();
  return result;
}

}  // namespace ze
