#pragma once
// The session audio choices of the look settings: whether microphone and
// remote sound are on when a session starts, and which devices to open.
// Written on the GUI thread, read by the session audio threads.

#include <optional>
#include <string>

namespace ze {

bool session_mic_on();
bool session_sound_on();
std::optional<std::string> chosen_microphone();
std::optional<std::string> chosen_speaker();

// Empty names count as none (the system default device).
void set_session_audio_choice(bool mic_on, bool sound_on, const std::optional<std::string>& microphone,
                              const std::optional<std::string>& speaker);

}  // namespace ze
