#include "meetui/meetframe.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "core/texts.h"
#include "meeting/meetswitch.h"
#include "meetui/meethost.h"
#include "meetui/meetwindow.h"
#include "meetui/pip.h"
#include "meetui/prejoin.h"
#include "services/partners.h"
#include "ui/mainapp.h"
#include "ui/sessions.h"
#include "ui/widgets.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

constexpr auto kRegionRepeat = 3s;
constexpr auto kSharingRedraw = 33ms;

bool has_digit(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> picked(const std::vector<std::string>& names, std::size_t index) {
  if (index == 0 || index > names.size()) return std::nullopt;
  return names[index - 1];
}

// Uploads a picture when it is new; in place when its size stays.
void keep_texture(std::optional<platform::Texture>& texture, std::uint64_t& uploaded, std::uint64_t seq,
                  const DecodedPicture& picture) {
  if (texture && uploaded == seq) return;
  const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
  if (picture.rgba.size() < static_cast<std::size_t>(w) * h * 4 || w <= 0 || h <= 0) return;
  if (texture) {
    (void)texture->update(picture.rgba.data(), w, h);
  } else if (auto made = platform::Texture::upload(picture.rgba.data(), w, h)) {
    texture = std::move(*made);
  }
  uploaded = seq;
}

void keep_peer_textures(PeerTextures& textures, const VideoReceiver& receiver) {
  for (const auto& [id, picture] : receiver.frames) {
    auto count = receiver.counts.find(id);
    const std::uint64_t seq = count == receiver.counts.end() ? 0 : count->second;
    PeerTexture& slot = textures[id];
    keep_texture(slot.texture, slot.seq, seq, picture);
  }
  std::erase_if(textures, [&](const auto& entry) { return !receiver.frames.contains(entry.first); });
}

void keep_textures(MeetingHost& host, const MeetingSession& s) {
  if (s.preview)
    keep_texture(host.own_camera_texture, host.own_camera_seq, s.preview_seq, *s.preview);
  else
    host.own_camera_texture.reset();
  keep_peer_textures(host.peer_camera_textures, s.camera_rx);
  keep_peer_textures(host.peer_screen_textures, s.screen_rx);
  if (s.screen_preview)
    keep_texture(host.own_screen_texture, host.own_screen_seq, s.screen_preview_seq, *s.screen_preview);
  else
    host.own_screen_texture.reset();
}

std::optional<MeetTexture> meet_texture(const std::optional<platform::Texture>& t) {
  if (!t || !t->valid()) return std::nullopt;
  return MeetTexture{t->id(), t->width(), t->height()};
}

MeetingTextures textures_of(const MeetingHost& host, std::uint64_t own_id) {
  MeetingTextures out;
  out.own = meet_texture(host.own_camera_texture);
  for (const auto& [id, peer] : host.peer_camera_textures)
    if (auto t = meet_texture(peer.texture)) out.cameras[id] = *t;
  for (const auto& [id, peer] : host.peer_screen_textures)
    if (auto t = meet_texture(peer.texture)) out.screens[id] = *t;
  if (auto own = meet_texture(host.own_screen_texture)) out.screens[own_id] = *own;
  return out;
}

std::string own_display_name(const MeetingHost& host) {
  const std::string name = trimmed(host.own_name);
  return name.empty() ? load_device_name() : name;
}

void drop_meeting_textures(MeetingHost& host) {
  host.peer_camera_textures.clear();
  host.peer_screen_textures.clear();
  host.own_camera_texture.reset();
  host.own_screen_texture.reset();
}

void restore_after_pip(MainApp& app, MeetingHost& host) {
  if (!host.minimized_for_pip) return;
  host.minimized_for_pip = false;
  if (!app.viewports_off && host.window) {
    host.window->restore();
    host.window->focus();
  }
}

// Takes the session out, leaves it and joins what it started.
void end_session(MeetingHost& host) {
  std::unique_ptr<MeetingSession> session = std::move(host.meeting);
  if (!session) return;
  leave_meeting(*session);
  session.reset();
}

void send_region_request(MeetingHost& host, MeetingSession& s, std::uint64_t sharer, const CropRect& want,
                         SteadyTime now) {
  s.region_request_at = now + kRegionRepeat;
  s.region_request = RegionRequest{sharer, want};
  auto number = [](float v) {
    return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json();
  };
  nlohmann::json message{{"t", "region-req"},   {"to", sharer},        {"x", number(want.x)},
                         {"y", number(want.y)}, {"w", number(want.w)}, {"h", number(want.h)}};
  s.client.commands.push(cmd::Raw{std::move(message)});
  (void)host;
}

void sharp_section(MeetingHost& host, MeetingSession& s, const MeetingView& view) {
  std::optional<std::uint64_t> sharer;
  for (const ViewGuest& screen : view.screens) {
    if (view.people.empty() || screen.id != view.people.front().id) {
      sharer = screen.id;
      break;
    }
  }
  if (!sharer) return;
  const MeetingWindowState& win = host.win;
  CropRect want;
  if (win.sharp_wanted && win.zoom > 1.001f)
    want = CropRect{win.zoom_visible.x, win.zoom_visible.y, win.zoom_visible.w, win.zoom_visible.h};
  const SteadyTime now = session_now(s);
  if (region_request_due(s.region_request, *sharer, want, now >= s.region_request_at))
    send_region_request(host, s, *sharer, want, now);
}

void pip_follows_sharing(MainApp& app, MeetingHost& host, const MeetingSession& s) {
  if (s.sharing == host.pip_applied) return;
  host.pip_applied = s.sharing;
  if (s.sharing) {
    if (!host.win.pip_open) {
      host.win.pip_open = true;
      host.pip_auto = true;
    }
    if (!app.viewports_off && host.window) {
      host.window->minimise();
      host.minimized_for_pip = true;
    }
  } else {
    if (host.pip_auto) {
      host.win.pip_open = false;
      host.pip_auto = false;
    }
    restore_after_pip(app, host);
  }
}

void after_leave(MainApp& app, MeetingHost& host) {
  end_session(host);
  drop_meeting_textures(host);
  host.win.pip_open = false;
  host.pip_auto = false;
  restore_after_pip(app, host);
  host.pip_applied = false;
  host.camera_start_at.reset();
}

void take_control(MainApp& app, MeetingHost& host, const action::TakeControl& c) {
  app.page = Page::Start;
  app.notice = tr_fmt("link.control", format_id(c.number));
  host.toast = Toast{fmt::format("Steuere {}", c.name), app.clock->now()};
  connect_to_listed_device(app, c.number);
}

}  // namespace

bool region_request_due(const std::optional<RegionRequest>& last, std::uint64_t sharer, const CropRect& want,
                        bool repeat_due) {
  if (!last || last->sharer != sharer) return true;
  const float moved = std::max(std::abs(last->rect.x - want.x), std::abs(last->rect.y - want.y));
  if (moved > 0.04f || std::abs(last->rect.w - want.w) > 0.06f) return true;
  return repeat_due;
}

MeetingView build_meeting_view(MeetingHost& host, const MeetingSession& s, const Zustand& z,
                               const RtcStats& stats, const MeinMeeting& record) {
  MeetingView v;
  v.room_id = z.raum.empty() ? record.id : z.raum;
  v.title = z.titel.empty() ? record.titel : z.titel;
  if (stats.connected) {
    v.link_text = "direkt verbunden";
    v.link_state = 1;
  } else {
    v.link_text = z.verbunden ? "Medien verbinden \u2026" : "verbinde \u2026";
    v.link_state = 2;
  }
  if (s.kbit_out + s.kbit_in != 0) v.rate_text = fmt::format("{} kbit/s", s.kbit_out + s.kbit_in);
  const bool host_is_me = z.gastgeber != 0 && z.gastgeber == z.ich;
  v.people.push_back(ViewPerson{own_display_name(host), "", z.ich, s.mic_muted, !s.video_on, s.hand_up,
                                host_is_me, true, !s.mic_muted && s.mic_level > 0.06f});
  for (const Teilnehmer& t : z.leute) {
    auto level = s.levels.find(t.id);
    const bool speaking =
        (s.speaker && *s.speaker == t.id) || (level != s.levels.end() && level->second > 0.06f);
    v.people.push_back(ViewPerson{t.name, t.qxid, t.id, t.ton_aus, t.bild_aus, t.hand,
                                  z.gastgeber != 0 && z.gastgeber == t.id, false, speaking});
  }
  for (const Wartender& w : z.wartende) v.waiting.push_back(ViewGuest{w.peer, w.name});
  for (const ChatLine& line : s.chat)
    v.chat.push_back(ViewChatLine{line.sender == 0 ? std::string() : participant_name(s.client, line.sender),
                                  line.text, line.sender, line.sender != 0 && line.sender == z.ich});
  v.info_lines = s.log;
  for (const std::string* note : {&s.notice, &s.camera_note, &s.screen_note})
    if (!note->empty()) v.info_lines.push_back(*note);
  v.info_lines.push_back(fmt::format("Ton: {} raus / {} rein \u00b7 Bild: {} raus / {} rein",
                                     stats.audio_sent, stats.audio_received, stats.camera_sent,
                                     stats.video_received));
  if (s.sharing)
    v.info_lines.push_back(fmt::format("Bildschirm geteilt: {} Bilder gesendet", s.screen_frames_sent));
  v.info_lines.push_back(fmt::format("Meine Nummer: {}", s.device_number));
  for (const auto& [id, name] : s.control_requests) v.control_asks.push_back(ViewGuest{id, name});
  for (std::uint64_t id : s.control_granted)
    v.control_granted.push_back(ViewGuest{id, participant_name(s.client, id)});
  for (const auto& [id, peer] : host.peer_screen_textures)
    v.screens.push_back(ViewGuest{id, participant_name(s.client, id)});
  if (s.sharing && host.own_screen_texture) v.screens.push_back(ViewGuest{z.ich, "Du"});
  for (std::uint64_t id : s.typing) v.typing.push_back(participant_name(s.client, id));
  if (z.im_warteraum) v.banner = s.notice;
  v.cameras = host.camera_list;
  v.microphones = host.mic_list;
  v.speakers = host.speaker_list;
  v.camera_index = host.camera_index;
  v.mic_index = host.mic_index;
  v.speaker_index = host.speaker_index;
  v.monitors = host.monitor_list;
  v.windows = host.window_list;
  if (s.camera) v.camera_label = s.camera->info;
  if (s.audio) {
    v.mic_label = s.audio->mic_name;
    v.speaker_label = s.audio->speaker_name;
  }
  if (s.granted_control)
    v.control_grant =
        ControlGrant{participant_name(s.client, s.granted_control->peer), s.granted_control->number};
  for (const ViewGuest& screen : v.screens) {
    if (screen.id == z.ich) continue;
    if (auto p = s.pointers.find(screen.id); p != s.pointers.end()) {
      v.cursor_known = true;
      v.cursor = FracPoint{p->second.first, p->second.second};
    }
    if (auto r = s.shared_regions.find(screen.id); r != s.shared_regions.end()) {
      v.region_on = true;
      v.region = FracRect{r->second.x, r->second.y, r->second.w, r->second.h};
    }
    v.regions_supported = s.region_known.contains(screen.id);
    break;
  }
  const std::uint64_t lines = s.chat_total;
  if (!host.win.side_open || host.win.side_tab != 0) {
    v.unread = lines > host.chat_seen ? static_cast<std::uint32_t>(lines - host.chat_seen) : 0;
  } else {
    host.chat_seen = lines;
  }
  v.noise_floor = s.audio ? static_cast<float>(s.audio->state->noise_level.load()) / 10000.0f : 0.0f;
  v.mic_level = s.mic_level;
  v.host = host_is_me;
  v.e2e = s.e2e;
  v.waiting_room_on = z.warteraum_an;
  v.mic_muted = s.mic_muted;
  v.video_on = s.video_on;
  v.sharing = s.sharing;
  v.hand_up = s.hand_up;
  v.control_offered = s.control_offered;
  v.control_asked = s.control_asked;
  v.other_screen = std::ranges::any_of(s.screen_rx.frames, [&](const auto& f) { return f.first != z.ich; });
  v.in_waiting_room = z.im_warteraum;
  v.red_frame = s.red_frame_wish;
  v.gate_on = s.gate_on;
  v.gate_open = s.audio ? s.audio->state->speaking.load() : true;
  v.avatar_on = s.avatar_on;
  v.avatar_look = s.avatar_look;
  v.gate_strictness = s.gate_strictness;
  return v;
}

ActionOutcome execute_meeting_actions(MainApp& app, MeetingHost& host, MeetingSession& s,
                                      const MeetingActions& actions, const MeinMeeting& record) {
  ActionOutcome out;
  auto& commands = s.client.commands;
  for (const MeetingAction& a : actions) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, action::MuteMic>) {
            set_mic_muted(s, x.muted);
          } else if constexpr (std::is_same_v<T, action::Camera>) {
            set_camera(s, x.on);
          } else if constexpr (std::is_same_v<T, action::ShareScreen>) {
            if (auto e = share_screen_checked(s, x.on, false, 0)) out.share_error = *e;
          } else if constexpr (std::is_same_v<T, action::RaiseHand>) {
            s.hand_up = x.up;
            commands.push(cmd::Hand{x.up});
          } else if constexpr (std::is_same_v<T, action::AllowControl>) {
            allow_remote_control(s, x.on);
          } else if constexpr (std::is_same_v<T, action::Leave>) {
            out.leave = true;
          } else if constexpr (std::is_same_v<T, action::EndForAll>) {
            commands.push(cmd::HostAction{"end", std::nullopt});
            out.leave = true;
          } else if constexpr (std::is_same_v<T, action::MuteAll>) {
            commands.push(cmd::HostAction{"mute-all", std::nullopt});
          } else if constexpr (std::is_same_v<T, action::Chat>) {
            s.chat_draft = x.text;
            const std::string text = trimmed(x.text);
            if (!text.empty()) {
              commands.push(cmd::Chat{text});
              add_chat_line(s, ChatLine{meeting_state_snapshot(s.client).ich, text});
              s.chat_draft.clear();
            }
          } else if constexpr (std::is_same_v<T, action::Typing>) {
            commands.push(cmd::Typing{x.typing});
          } else if constexpr (std::is_same_v<T, action::Admit>) {
            commands.push(cmd::Lobby{"admit", x.peer});
          } else if constexpr (std::is_same_v<T, action::Deny>) {
            commands.push(cmd::Lobby{"deny", x.peer});
          } else if constexpr (std::is_same_v<T, action::AdmitAll>) {
            commands.push(cmd::Lobby{"admit-all", std::nullopt});
          } else if constexpr (std::is_same_v<T, action::WaitingRoom>) {
            commands.push(cmd::Lobby{x.on ? "on" : "off", std::nullopt});
          } else if constexpr (std::is_same_v<T, action::MuteOne>) {
            commands.push(cmd::HostAction{"mute", x.peer});
          } else if constexpr (std::is_same_v<T, action::Kick>) {
            commands.push(cmd::HostAction{"kick", x.peer});
          } else if constexpr (std::is_same_v<T, action::TakeControl>) {
            out.take_control = x;
          } else if constexpr (std::is_same_v<T, action::CopyInvite>) {
            ImGui::SetClipboardText(invitation_text(record).c_str());
            host.toast = Toast{std::string(tr("meet.toast_copied")), app.clock->now()};
          } else if constexpr (std::is_same_v<T, action::PickCamera>) {
            host.camera_index = x.index;
            const auto wanted = picked(host.camera_list, x.index);
            if (wanted != s.camera_name) {
              s.camera_name = wanted;
              if (s.video_on) {
                set_camera(s, false);
                set_camera(s, true);
              }
            }
          } else if constexpr (std::is_same_v<T, action::PickMic> || std::is_same_v<T, action::PickSpeaker>) {
            if constexpr (std::is_same_v<T, action::PickMic>)
              host.mic_index = x.index;
            else
              host.speaker_index = x.index;
            set_audio_devices(s, picked(host.mic_list, host.mic_index),
                              picked(host.speaker_list, host.speaker_index));
          } else if constexpr (std::is_same_v<T, action::RefreshDevices>) {
            refresh_device_lists(app, host);
          } else if constexpr (std::is_same_v<T, action::ShareMonitor>) {
            if (auto e = share_screen_checked(s, true, false, x.index)) out.share_error = *e;
          } else if constexpr (std::is_same_v<T, action::ShareWindow>) {
            if (auto e = share_screen_checked(s, true, true, x.index)) out.share_error = *e;
          } else if constexpr (std::is_same_v<T, action::RedFrame>) {
            s.red_frame_wish = x.on;
            if (!x.on) {
              s.red_frame = false;
              s.red_frame_rect.reset();
            }
          } else if constexpr (std::is_same_v<T, action::NoiseGate>) {
            s.gate_on = x.on;
            s.gate_strictness = std::min<std::uint8_t>(x.strictness, 100);
            if (s.audio) {
              s.audio->state->gate_on.store(s.gate_on);
              s.audio->state->gate_strictness.store(s.gate_strictness);
            }
          } else if constexpr (std::is_same_v<T, action::Avatar>) {
            set_avatar(s, x.on);
          } else if constexpr (std::is_same_v<T, action::AvatarLook>) {
            s.avatar_look = x.look;
          } else if constexpr (std::is_same_v<T, action::RequestControl>) {
            s.control_asked = true;
            commands.push(cmd::Raw{nlohmann::json{{"t", "control-request"}}});
            add_system_line(s, "Du hast um die Steuerung gebeten");
          } else if constexpr (std::is_same_v<T, action::AnswerControl>) {
            std::erase_if(s.control_requests, [&](const auto& r) { return r.first == x.peer; });
            if (x.allow && has_digit(s.device_number)) {
              send_control_answer(s.client, x.peer, true, s.device_number);
              if (std::ranges::find(s.control_granted, x.peer) == s.control_granted.end())
                s.control_granted.push_back(x.peer);
              add_system_line(s, fmt::format("{} darf jetzt steuern - die Sitzung selbst musst du hier im "
                                             "Programm trotzdem zulassen",
                                             participant_name(s.client, x.peer)));
            } else if (x.allow) {
              s.notice = "Keine Z-Elmora-Nummer - Steuerung nicht freigebbar";
              send_control_answer(s.client, x.peer, false, "");
            } else {
              send_control_answer(s.client, x.peer, false, s.device_number);
            }
          } else if constexpr (std::is_same_v<T, action::RevokeControl>) {
            if (x.peer)
              std::erase(s.control_granted, *x.peer);
            else
              s.control_granted.clear();
            send_control_revoke(s.client, x.peer);
            add_system_line(s, "Steuerungsfreigabe zurueckgenommen");
          }
        },
        a);
  }
  return out;
}

void show_meeting(MainApp& app, MeetingHost& host, const MeinMeeting& record) {
  if (!host.meeting) return;
  MeetingSession& s = *host.meeting;
  meeting_tick(s);
  const auto now = app.clock->now();
  if (host.camera_start_at && now >= *host.camera_start_at) {
    host.camera_start_at.reset();
    set_camera(s, true);
  }
  const Zustand z = meeting_state_snapshot(s.client);
  if (app.auto_meeting && !z.wartende.empty()) s.client.commands.push(cmd::Lobby{"admit-all", std::nullopt});
  const RtcStats stats = s.rtc.stats ? rtc_stats_snapshot(*s.rtc.stats) : RtcStats{};
  keep_textures(host, s);
  const MeetingView view = build_meeting_view(host, s, z, stats, record);
  const MeetingTextures textures = textures_of(host, z.ich);
  if (z.im_warteraum) {
    if (waiting_screen(view.title, view.banner)) {
      end_session(host);
      host.camera_start_at.reset();
    }
    return;
  }
  MeetingActions actions;
  meeting_window(actions, view, host.win, textures);
  draw_pip_window(app, host, view, textures, actions);
  sharp_section(host, s, view);
  const ActionOutcome out = execute_meeting_actions(app, host, s, actions, record);
  if (out.share_error) host.toast = Toast{*out.share_error, now};
  pip_follows_sharing(app, host, s);
  if (s.sharing || host.win.pip_open) host.redraw_at = std::min(host.redraw_at, now + kSharingRedraw);
  if (out.take_control) take_control(app, host, *out.take_control);
  if (out.leave) after_leave(app, host);
}

}  // namespace ze
