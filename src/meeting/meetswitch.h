#pragma once
// What a joined meeting sends, switched by the window's actions and the
// meeting self tests: audio devices, microphone mute, camera, avatar, screen
// share and the offer of remote control of this computer. Each keeps the
// session's flags and notes up to date and tells the others through the
// signalling client; a failure leaves the medium off and the session usable.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting/meeting.h"

namespace ze {

void set_audio_devices(MeetingSession& session, const std::optional<std::string>& microphone,
                       const std::optional<std::string>& speaker);
void set_mic_muted(MeetingSession& session, bool muted);
void set_camera(MeetingSession& session, bool on);
void set_avatar(MeetingSession& session, bool on);
// window: the index names a window instead of a monitor.
void set_screen_share(MeetingSession& session, bool on, bool window, std::uint64_t index);
// set_screen_share; when sharing was asked for and did not start, why.
std::optional<std::string> share_screen_checked(MeetingSession& session, bool on, bool window,
                                                std::uint64_t index);
void allow_remote_control(MeetingSession& session, bool on);

// The device menus of the meeting window, filled by refresh_meeting_devices
// on a thread of its own.
struct MeetingDeviceSlot {
  std::mutex mutex;
  std::vector<std::string> microphones, cameras, speakers;
};
void refresh_meeting_devices(std::shared_ptr<MeetingDeviceSlot> slot);

}  // namespace ze
