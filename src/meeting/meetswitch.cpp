#include "meeting/meetswitch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "host/capture.h"

namespace ze {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kCameraRate = 700'000, kAvatarRate = 400'000, kScreenRate = 1'800'000;

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string no_encoder_note(const std::string& error) {
  // The encoder's own text already says "H.264-Kodierer: ...".
  std::string inner =
      error.starts_with("H.264-Kodierer: ") ? error : fmt::format("H.264-Kodierer: {}", error);
  return fmt::format("Kein Kodierer: {}", inner);
}

void announce_video(MeetingSession& s, bool muted) {
  if (s.published) s.client.commands.push(cmd::Mute{"video", muted});
}

void stop_camera_thread(MeetingSession& s) {
  if (!s.camera) return;
  s.camera->stop();
  s.camera.reset();
}

void set_red_frame(MeetingSession& s, bool window, std::uint64_t index) {
  s.red_frame = false;
  s.red_frame_rect.reset();
  if (!s.red_frame_wish || window) return;
  auto displays = list_displays();
  if (index >= displays.size()) return;
  const auto& d = displays[index];
  s.red_frame = true;
  s.red_frame_rect = ScreenRect{d.x, d.y, d.width, d.height};
}

void start_sharing(MeetingSession& s, bool window, std::uint64_t index) {
  auto thread = start_screen_thread(ScreenSource{window ? 1u : 0u, index}, s.screen_options);
  if (!thread) {
    s.screen_note = fmt::format("Kein Bildschirm: {}", thread.error());
    s.sharing = false;
    return;
  }
  auto encoder = new_meeting_encoder(thread->width, thread->height, 20, kScreenRate);
  if (!encoder) {
    s.screen_note = no_encoder_note(encoder.error());
    thread->stop();
    s.sharing = false;
    return;  // the thread handle goes here and waits for its end
  }
  s.screen_note = fmt::format("Teile {}", thread->name);
  s.screen.reset();
  s.screen.emplace(std::move(*thread));
  s.screen_encoder = std::move(*encoder);
  s.screen_bitrate = kScreenRate;
  s.sharing = true;
  s.screen_frames_sent = 0;
  s.screen_key_at = session_now(s) - 9s;
  send_raw_message(s.client, {{"t", "publish"}, {"mid", s.rtc.screen_mid}, {"screen", true}});
  send_raw_message(s.client, {{"t", "screen"}, {"on", true}});
  set_red_frame(s, window, index);
}

void stop_sharing(MeetingSession& s) {
  if (s.screen) {
    s.screen->stop();
    s.screen.reset();
  }
  s.screen_encoder.reset();
  s.sharing = false;
  s.red_frame = false;
  s.red_frame_rect.reset();
  s.screen_preview.reset();
  ++s.screen_preview_seq;
  s.screen_note.clear();
  if (!s.control_granted.empty()) {
    s.control_granted.clear();
    send_control_revoke(s.client, std::nullopt);
  }
  s.control_requests.clear();
  send_raw_message(s.client, {{"t", "screen"}, {"on", false}});
}

}  // namespace

void set_audio_devices(MeetingSession& s, const std::optional<std::string>& microphone,
                       const std::optional<std::string>& speaker) {
  if (microphone == s.mic_name && speaker == s.speaker_name) return;
  s.mic_name = microphone;
  s.speaker_name = speaker;
  s.audio.reset();
  auto opened = s.open_audio ? s.open_audio(microphone, speaker)
                             : start_meeting_audio(microphone, speaker, s.audio_report);
  std::string line;
  if (opened && *opened) {
    auto& engine = **opened;
    engine.state->muted.store(s.mic_muted);
    engine.state->gate_on.store(s.gate_on);
    engine.state->gate_strictness.store(s.gate_strictness);
    line = fmt::format("Mikrofon: {} / Lautsprecher: {}", engine.mic_name, engine.speaker_name);
    s.audio = std::move(*opened);
  } else {
    line = fmt::format("Kein Ton-Geraet: {}", opened ? std::string("kein Geraet") : opened.error());
  }
  s.notice = line;
  add_log_line(s, std::move(line));
}

void set_mic_muted(MeetingSession& s, bool muted) {
  s.mic_muted = muted;
  if (s.rtc.mic_muted) s.rtc.mic_muted->store(muted);
  if (s.audio) s.audio->state->muted.store(muted);
  s.client.commands.push(cmd::Mute{"audio", muted});
}

void set_camera(MeetingSession& s, bool on) {
  if (on) {
    if (s.avatar_on) set_avatar(s, false);
    if (s.camera) return;
    auto thread = start_camera_thread(s.camera_name, s.camera_options);
    if (!thread) {
      s.camera_note = fmt::format("Keine Kamera: {}", thread.error());
      s.video_on = false;
    } else if (auto encoder = new_meeting_encoder(thread->width, thread->height, 30, kCameraRate); !encoder) {
      s.camera_note = no_encoder_note(encoder.error());
      thread->stop();
      s.video_on = false;
    } else {
      s.camera_note = fmt::format("Kamera: {}", thread->info);
      s.camera.reset();
      s.camera.emplace(std::move(*thread));
      s.video_encoder = std::move(*encoder);
      s.video_bitrate = kCameraRate;
      s.video_on = true;
    }
  } else {
    stop_camera_thread(s);
    s.video_encoder.reset();
    s.preview.reset();
    ++s.preview_seq;
    s.video_on = false;
    // Without its encoder the avatar sends nothing: it is off too, else it
    // would stay marked on and could not be switched on again.
    s.avatar_on = false;
  }
  announce_video(s, !s.video_on);
}

void set_avatar(MeetingSession& s, bool on) {
  if (s.avatar_on == on) return;
  if (on) {
    stop_camera_thread(s);
    if (!s.video_encoder) {
      auto encoder = new_meeting_encoder(kAvatarWidth, kAvatarHeight, 20, kAvatarRate);
      if (!encoder) {
        s.camera_note = no_encoder_note(encoder.error());
        return;
      }
      s.video_encoder = std::move(*encoder);
      s.video_bitrate = kAvatarRate;
    }
    s.video_on = true;
    s.avatar_on = true;
    s.camera_note = "Avatar statt Kamera";
  } else {
    s.avatar_on = false;
    s.video_encoder.reset();
    s.preview.reset();
    ++s.preview_seq;
    s.video_on = false;
    s.camera_note.clear();
  }
  announce_video(s, !on);
}

void set_screen_share(MeetingSession& s, bool on, bool window, std::uint64_t index) {
  if (!on) {
    stop_sharing(s);
    return;
  }
  if (s.screen) return;
  start_sharing(s, window, index);
}

std::optional<std::string> share_screen_checked(MeetingSession& s, bool on, bool window,
                                                std::uint64_t index) {
  set_screen_share(s, on, window, index);
  if (!on || s.sharing) return std::nullopt;
  return s.screen_note.empty() ? std::string("Bildschirm laesst sich nicht teilen") : s.screen_note;
}

void allow_remote_control(MeetingSession& s, bool on) {
  if (!on) {
    s.control_offered = false;
    send_remote_permission(s.client, false, s.device_number);
    return;
  }
  if (!has_ascii_digit(s.device_number)) {
    s.notice = "Keine Quorlantix-Nummer - Steuerung nicht freigebbar";
    return;
  }
  s.control_offered = true;
  send_remote_permission(s.client, true, s.device_number);
  add_system_line(s, "Du erlaubst jetzt Fernsteuerung");
}

void refresh_meeting_devices(std::shared_ptr<MeetingDeviceSlot> slot) {
  MeetingDeviceLists lists = list_meeting_devices();
  std::vector<std::string> cameras = std::move(lists.cameras);
  if (auto listed = list_cameras(); !listed.empty()) {
    cameras.clear();
    for (auto& [name, index] : listed) cameras.push_back(std::move(name));
  }
  std::vector<std::string> speakers = list_audio_devices().second;
  std::lock_guard lock(slot->mutex);
  slot->microphones = std::move(lists.audio);
  slot->cameras = std::move(cameras);
  slot->speakers = std::move(speakers);
}

}  // namespace ze
