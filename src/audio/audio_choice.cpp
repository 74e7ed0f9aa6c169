#include "audio/audio_choice.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace ze {
namespace {

std::atomic<bool> mic_on_flag{false};
std::atomic<bool> sound_on_flag{false};

struct NameSlot {
  std::shared_mutex lock;
  std::optional<std::string> name;

  std::optional<std::string> get() {
    std::shared_lock l(lock);
    return name;
  }
  void set(const std::optional<std::string>& value) {
    std::optional<std::string> next = (value && !value->empty()) ? value : std::nullopt;
    std::unique_lock l(lock);
    name.swap(next);
  }
};

NameSlot microphone_slot;
NameSlot speaker_slot;

}  // namespace

bool session_mic_on() {
  return mic_on_flag.load(std::memory_order_relaxed);
}
bool session_sound_on() {
  return sound_on_flag.load(std::memory_order_relaxed);
}
std::optional<std::string> chosen_microphone() {
  return microphone_slot.get();
}
std::optional<std::string> chosen_speaker() {
  return speaker_slot.get();
}

void set_session_audio_choice(bool mic_on, bool sound_on, const std::optional<std::string>& microphone,
                              const std::optional<std::string>& speaker) {
  mic_on_flag.store(mic_on, std::memory_order_relaxed);
  sound_on_flag.store(sound_on, std::memory_order_relaxed);
  // One lock at a time.
  microphone_slot.set(microphone);
  speaker_slot.set(speaker);
}

}  // namespace ze
