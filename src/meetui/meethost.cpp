#include "meetui/meethost.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/config.h"
#include "core/texts.h"
#include "host/capture.h"
#include "meeting/meetswitch.h"
#include "meetui/meetframe.h"
#include "meetui/meetpage.h"
#include "meetui/meettexts.h"
#include "meetui/pip.h"
#include "meetui/prejoin.h"
#include "picture/h264.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/widgets.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeekEvery = 5s;
constexpr auto kPreviewEvery = 80ms;
constexpr auto kMeetingRedraw = 16ms;
constexpr auto kPreJoinRedraw = 60ms;
constexpr auto kToastRedraw = 50ms;
constexpr HttpLimits kPeekLimits{.connect = 5s, .total = 8s, .max_body = 1 << 20};

MeetInstant now_of(MainApp& app) {
  return app.clock->now();
}

void reset_window_state(MeetingWindowState& win) {
  win = MeetingWindowState{};
  win.sharp_wanted = true;
}

std::optional<std::string> picked(const std::vector<std::string>& names, std::size_t index) {
  if (index == 0 || index > names.size()) return std::nullopt;
  return names[index - 1];
}

// ---- the threads beside the window -----------------------------------------------

}  // namespace

void refresh_device_lists(MainApp& app, MeetingHost& host) {
  host.devices_loaded = false;
  {
    std::lock_guard lock(host.device_slot->mutex);
    host.device_slot->names.reset();
  }
  (void)app.workers.start("meetgeraete", [slot = host.device_slot] {
    auto lists = std::make_shared<MeetingDeviceSlot>();
    refresh_meeting_devices(lists);
    DeviceNames names{std::move(lists->microphones), std::move(lists->cameras), std::move(lists->speakers)};
    std::lock_guard lock(slot->mutex);
    slot->names = std::move(names);
  });
}

namespace {

void take_device_lists(MeetingHost& host) {
  if (host.devices_loaded) return;
  std::lock_guard lock(host.device_slot->mutex);
  if (!host.device_slot->names) return;
  host.mic_list = host.device_slot->names->microphones;
  host.camera_list = host.device_slot->names->cameras;
  host.speaker_list = host.device_slot->names->speakers;
  host.devices_loaded = true;
}

// Who is in the meeting already, looked at every 5 s while the window is
// open (never for a meeting without password).
void peek_when_due(MainApp& app, MeetingHost& host) {
  const MeetInstant now = now_of(app);
  if (!app.meeting_window_open || host.peek_busy->load() || now < host.next_peek_at || !host.record ||
      host.record->passwort.empty())
    return;
  host.peek_busy->store(true);
  host.next_peek_at = now + kPeekEvery;
  auto started = app.workers.start(
      "meetpeek", [room = host.record->id, password = host.record->passwort, slot = host.peek_slot,
                   busy = host.peek_busy] { peek_meeting_thread(room, password, slot, busy, kPeekLimits); });
  if (!started) host.peek_busy->store(false);
}

// ---- the pre-join screen -------------------------------------------------------

void apply_camera_preview(MeetingHost& host) {
  DevicePreview& p = host.device_preview;
  const bool wanted = !host.join_camera_off;
  if (wanted == p.camera_applied) return;
  p.camera_applied = wanted;
  if (!wanted && p.camera) {
    p.camera->stop();
    p.camera.reset();
    p.picture.reset();
    ++p.generation;
  } else if (wanted && !p.camera) {
    auto started = start_camera_thread(std::nullopt);
    if (started) {
      p.status = fmt::format("Kamera: {}", started->info);
      p.camera.emplace(std::move(*started));
    } else {
      p.status = fmt::format("Keine Kamera: {}", started.error());
    }
  }
}

void apply_microphone_test(MeetingHost& host) {
  DevicePreview& p = host.device_preview;
  const bool wanted = !host.join_muted;
  const std::optional<std::string> mic = picked(host.mic_list, host.mic_index);
  if (wanted == p.mic_applied && mic == p.mic_name) return;
  p.mic_applied = wanted;
  const bool changed = mic != p.mic_name;
  p.mic_name = mic;
  if (!wanted) {
    p.audio_test.reset();
    p.level = 0;
    return;
  }
  if (p.audio_test && !changed) return;
  p.audio_test.reset();
  auto started = start_meeting_audio(mic, std::nullopt);
  if (started)
    p.audio_test = std::move(*started);
  else
    p.status = fmt::format("Kein Mikrofon: {}", started.error());
}

void measure_level(DevicePreview& p) {
  if (!p.audio_test) return;
  float peak = 0;
  while (auto block = p.audio_test->frames->try_pop()) {
    for (std::int16_t s : *block) peak = std::max(peak, std::abs(static_cast<float>(s)) / 32768.0f);
  }
  p.level = 0.7f * p.level + 0.3f * peak;
}

void fetch_preview_picture(MainApp& app, DevicePreview& p) {
  const MeetInstant now = now_of(app);
  if (!p.camera || now < p.next_frame_at) return;
  p.next_frame_at = now + kPreviewEvery;
  if (auto frame = p.camera->take_frame()) {
    std::vector<std::uint8_t> rgba;
    if (nv12_to_rgba(frame->data, frame->width, frame->height, frame->width, frame->height, rgba)) {
      p.picture = std::move(rgba);
      p.width = frame->width;
      p.height = frame->height;
      ++p.generation;
    }
  }
  if (std::string status = p.camera->status(); !status.empty()) p.status = std::move(status);
}

// Uploads the preview when it changed; in place when the size stays.
void upload_preview(MeetingHost& host) {
  DevicePreview& p = host.device_preview;
  if (!p.picture) {
    host.own_camera_texture.reset();
    return;
  }
  if (host.own_camera_texture && host.own_camera_seq == p.generation) return;
  const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
  if (host.own_camera_texture) {
    (void)host.own_camera_texture->update(p.picture->data(), w, h);
  } else if (auto made = platform::Texture::upload(p.picture->data(), w, h)) {
    host.own_camera_texture = std::move(*made);
  }
  host.own_camera_seq = p.generation;
}

std::optional<MeetTexture> as_meet_texture(const std::optional<platform::Texture>& t) {
  if (!t) return std::nullopt;
  return MeetTexture{t->id(), t->width(), t->height()};
}

void join_meeting(MainApp& app, MeetingHost& host) {
  stop_device_preview(host.device_preview);
  host.own_camera_texture.reset();
  const MeinMeeting& record = *host.record;
  MeetingJoin join;
  join.server = meeting_server_url();
  join.room = record.id;
  join.password = record.passwort;
  join.name = trimmed(host.own_name);
  if (join.name.empty()) join.name = load_device_name();
  join.device_number = app.shared->device_id.get();
  join.offer_control = app.offer_control;
  join.mic_name = picked(host.mic_list, host.mic_index);
  if (std::string key = trimmed(record.e2e); !key.empty()) join.room_key = std::move(key);
  auto started = start_meeting_session(join);
  if (!started) {
    host.toast = Toast{started.error(), now_of(app)};
    return;
  }
  host.meeting = std::move(*started);
  if (host.join_muted) set_mic_muted(*host.meeting, true);
  host.camera_start_at.reset();
  if (!host.join_camera_off) host.camera_start_at = now_of(app) + 600ms;
  host.chat_seen = 0;
  reset_window_state(host.win);
  host.next_peek_at = now_of(app);
}

void prejoin(MainApp& app, MeetingHost& host) {
  apply_camera_preview(host);
  apply_microphone_test(host);
  measure_level(host.device_preview);
  fetch_preview_picture(app, host.device_preview);
  upload_preview(host);
  const MeinMeeting& record = *host.record;
  PreJoinView view{record.id,          record.titel,          host.own_name,
                   host.mic_list,      host.camera_list,      host.device_preview.status,
                   host.mic_index,     host.camera_index,     host.device_preview.level,
                   !host.join_muted,   !host.join_camera_off, host.devices_loaded,
                   host.join_requested};
  const PreJoinChoice choice = prejoin_screen(view, as_meet_texture(host.own_camera_texture));
  host.own_name = view.name;
  host.mic_index = view.mic_index;
  host.camera_index = view.camera_index;
  switch (choice) {
    case PreJoinChoice::Join:
      host.join_requested = true;
      break;
    case PreJoinChoice::Back:
      close_meeting_window(app);
      return;
    case PreJoinChoice::ToggleMic:
      host.join_muted = !host.join_muted;
      break;
    case PreJoinChoice::ToggleCamera:
      host.join_camera_off = !host.join_camera_off;
      break;
    case PreJoinChoice::None:
      break;
  }
  if (host.join_requested) {
    host.join_requested = false;
    join_meeting(app, host);
  }
}

void draw_toast(MainApp& app, MeetingHost& host) {
  if (!host.toast) return;
  const auto alpha = toast_alpha(now_of(app) - host.toast->at);
  if (!alpha) {
    host.toast.reset();
    return;
  }
  const Theme t = current_theme();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(size.x / 2, size.y - 90), ImGuiCond_Always, ImVec2(0.5f, 1.0f));
  ImGui::SetNextWindowBgAlpha(0);
  ImGui::Begin("##toast", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoNav);
  {
    FrameBox box(times(t.accent, *alpha), std::nullopt, 14, ImVec4(16, 16, 8, 8));
    meet_text(host.toast->text, 13, times(t.on_accent, *alpha));
  }
  ImGui::End();
  host.redraw_at = std::min(host.redraw_at, now_of(app) + kToastRedraw);
}

// One frame of the window's contents.
void meeting_viewport(MainApp& app, MeetingHost& host) {
  take_device_lists(host);
  peek_when_due(app, host);
  if (!host.record) return;
  if (app.auto_join && host.join_frame == 0 && host.devices_loaded) {
    host.join_frame = std::max<std::uint32_t>(app.shot_counter, 1);
    host.join_requested = true;
  }
  if (host.meeting) {
    host.redraw_at = now_of(app) + kMeetingRedraw;
    const MeinMeeting record = *host.record;
    show_meeting(app, host, record);
  } else {
    host.redraw_at = now_of(app) + kPreJoinRedraw;
    prejoin(app, host);
  }
  if (app.meeting_window_open) draw_toast(app, host);
}

Result<std::unique_ptr<platform::Window>> make_native_window(MainApp& app) {
  platform::WindowOptions o;
  o.title = std::string(tr("meet.window"));
  o.width = 920;
  o.height = 600;
  o.min_width = 560;
  o.min_height = 430;
  o.offscreen = app.shot_file.has_value();
  o.font_atlas = &shared_font_atlas();
  return platform::Window::create(o);
}

void drop_textures(MeetingHost& host) {
  host.own_camera_texture.reset();
  host.own_screen_texture.reset();
  host.peer_camera_textures.clear();
  host.peer_screen_textures.clear();
}

void close_native_window(MeetingHost& host, platform::Window& main_window) {
  if (!host.window) return;
  drop_textures(host);
  host.pip_window.reset();
  host.window.reset();
  main_window.make_current();
}

Result<std::unique_ptr<platform::Window>> make_pip_window(MainApp& app) {
  platform::WindowOptions o;
  o.title = "Meeting";
  o.width = 260;
  o.height = 330;
  o.always_on_top = true;
  o.offscreen = app.shot_file.has_value();
  o.font_atlas = &shared_font_atlas();
  return platform::Window::create(o);
}

}  // namespace

std::optional<float> toast_alpha(std::chrono::steady_clock::duration age) {
  const float s = std::chrono::duration<float>(age).count();
  if (s > 2.4f) return std::nullopt;
  if (s <= 1.8f) return 1.0f;
  return std::clamp((2.4f - s) / 0.6f, 0.0f, 1.0f);
}

MeetingHost::MeetingHost() {
  reset_window_state(win);
}

MeetingHost::~MeetingHost() {
  stop_device_preview(device_preview);
  if (meeting) {
    leave_meeting(*meeting);
    meeting.reset();  // joins every thread the meeting started
  }
  drop_textures(*this);
  pip_window.reset();
  window.reset();
}

void draw_pip_window(MainApp& app, MeetingHost& host, const MeetingView& view,
                     const MeetingTextures& textures, MeetingActions& actions) {
  if (!host.win.pip_open || app.viewports_off) {
    host.pip_window.reset();
    if (host.window) host.window->make_current();
    return;
  }
  if (!host.pip_window) {
    auto made = make_pip_window(app);
    if (!made) {
      host.win.pip_open = false;
      if (host.window) host.window->make_current();
      return;
    }
    host.pip_window = std::move(*made);
    host.pip_window->make_current();
    apply_look(app.appearance);
  }
  platform::Window& w = *host.pip_window;
  w.begin_frame();
  begin_full_window("##pip", ImGuiWindowFlags_NoDecoration);
  pip_window(actions, ImVec2(0, 0), ImGui::GetIO().DisplaySize, view, textures, host.win.pip_show_self);
  ImGui::End();
  const Theme t = current_theme();
  w.end_frame(t.bg.r / 255.0f, t.bg.g / 255.0f, t.bg.b / 255.0f);
  if (w.close_requested()) {
    w.clear_close_request();
    host.win.pip_open = false;
  }
  if (host.window) host.window->make_current();
  host.redraw_at = std::min(host.redraw_at, now_of(app) + 33ms);
}

MeetingHost& meeting_host(MainApp& app) {
  if (!app.meeting_host) app.meeting_host = std::make_shared<MeetingHost>();
  return *app.meeting_host;
}

void stop_device_preview(DevicePreview& p) {
  if (p.camera) p.camera->stop();
  p.camera.reset();
  p.camera_applied = false;
  p.mic_applied = false;
  p.mic_name.reset();
  p.audio_test.reset();
  p.picture.reset();
  p.level = 0;
  ++p.generation;
}

void open_meeting_window(MainApp& app, const MeinMeeting& meeting) {
  MeetingHost& host = meeting_host(app);
  remember_meeting(meeting);
  app.meeting_window_open = true;
  if (trimmed(host.own_name).empty()) host.own_name = load_device_name();
  host.toast.reset();
  host.record = meeting;
  {
    std::lock_guard lock(host.peek_slot->mutex);
    host.peek_slot->entries.clear();
  }
  const MeetInstant now = now_of(app);
  host.next_peek_at = now;
  host.monitor_list.clear();
  for (const DisplayEntry& d : list_display_entries())
    host.monitor_list.push_back({d.name, d.width, d.height});
  if (now >= host.window_list_at) {
    host.window_list_at = now + 1500ms;
    host.window_list.clear();
  }
  if (!host.devices_requested) {
    host.devices_requested = true;
    refresh_device_lists(app, host);
  }
  host.redraw_at = now;
  if (host.window) host.window->focus();
}

void close_meeting_window(MainApp& app) {
  if (!app.meeting_host) return;
  MeetingHost& host = *app.meeting_host;
  stop_device_preview(host.device_preview);
  if (std::unique_ptr<MeetingSession> session = std::move(host.meeting)) {
    leave_meeting(*session);
    session.reset();  // joins every thread the meeting started
  }
  drop_textures(host);
  host.camera_start_at.reset();
  host.join_requested = false;
  app.meeting_window_open = false;
  reset_window_state(host.win);
}

void meeting_window_frame(MainApp& app, platform::Window& main_window) {
  if (app.open_meeting_request)
    open_meeting_window(app, *std::exchange(app.open_meeting_request, std::nullopt));
  if (!app.meeting_host) return;
  MeetingHost& host = *app.meeting_host;
  if (!app.meeting_window_open) {
    close_native_window(host, main_window);
    return;
  }
  if (!host.window) {
    auto made = make_native_window(app);
    if (!made) {
      app.notice = fmt::format("{}: {}", tr("meet.window"), made.error());
      close_meeting_window(app);
      main_window.make_current();
      return;
    }
    host.window = std::move(*made);
    host.window->make_current();
    apply_look(app.appearance);
  }
  platform::Window& w = *host.window;
  w.begin_frame();
  if (!style_matches_theme(ImGui::GetStyle(), current_theme())) apply_look(app.appearance);
  meeting_viewport(app, host);
  const Theme t = current_theme();
  w.end_frame(t.bg.r / 255.0f, t.bg.g / 255.0f, t.bg.b / 255.0f);
  if (app.meet_shot_requested) {
    app.meet_shot_requested = false;
    if (auto picture = w.read_pixels()) app.shot_picture = std::move(*picture);
  }
  if (w.close_requested()) {
    w.clear_close_request();
    close_meeting_window(app);
  }
  if (!app.meeting_window_open)
    close_native_window(host, main_window);
  else
    main_window.make_current();
}

bool meeting_frame_due(MainApp& app) {
  if (!app.meeting_host || !app.meeting_window_open) return false;
  MeetingHost& host = *app.meeting_host;
  if (!host.window) return true;
  return !host.window->pending_events().empty() || now_of(app) >= host.redraw_at;
}

void install_meeting_hooks() {
  MeetingHooks hooks;
  hooks.page = [](MainApp& app, const Theme& t, float width) { meeting_page(app, t, width); };
  hooks.window_frame = [](MainApp& app, platform::Window& main_window) {
    meeting_window_frame(app, main_window);
  };
  hooks.frame_due = [](MainApp& app) { return meeting_frame_due(app); };
  hooks.texts = [] {
    std::vector<std::string_view> texts;
    for (const MeetText& t : meeting_texts()) {
      texts.push_back(t.de);
      texts.push_back(t.en);
    }
    return texts;
  };
  set_meeting_hooks(std::move(hooks));
}

}  // namespace ze
