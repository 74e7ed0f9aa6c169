#include "ui/sessionwin.h"

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/texts.h"
#include "ui/book.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/sessionbar.h"
#include "ui/sessions.h"
#include "ui/transferlist.h"
#include "ui/widgets.h"
#include "ui/winstart.h"
#include "viewer/commands.h"
#include "viewer/xfer.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

constexpr Colour kPictureGround = rgb(0x121212);
constexpr Colour kNoticeText = rgb(0xF0DC78);
// Without pictures or input the window is still drawn this often, for the
// figures, the hiding bar and the stall panel.
constexpr auto kIdleRedraw = 250ms;
constexpr float kBarRowHeight = 40;
constexpr float kNoticeHeight = 24;
ImVec4 v4(Colour c) {
  return ImGui::ColorConvertU32ToFloat4(im(c));
}

constexpr ImGuiWindowFlags kPlain = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                                    ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoScrollbar;

// A window of its own size above the picture: fill, 1-point outline in
// `border`, corner radius and inner margin. End it with ImGui::End.
void begin_floating(const char* id, Colour fill, float radius, ImVec2 margin, ImGuiWindowFlags flags) {
  ImGui::PushStyleColor(ImGuiCol_WindowBg, v4(fill));
  ImGui::PushStyleColor(ImGuiCol_Border, v4(current_theme().border));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, radius);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::Begin(id, nullptr, kPlain | ImGuiWindowFlags_AlwaysAutoResize | flags);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

std::string session_title(MainApp& app) {
  const std::string title(tr("sess.window"));
  if (app.shared->session_text.get().empty() || app.connect_id.empty()) return title;
  return title + " - " + format_device_id(digits_only(app.connect_id));
}

// What the picture area gave this frame.
struct PictureOutcome {
  bool clicked = false;
  std::optional<PictureRect> rect;
  bool pointer_over_picture = false;  // not covered by a bar or menu
};

void waiting_label(ImVec2 origin, ImVec2 area) {
  const std::string text(tr("sess.waiting"));
  const ImVec2 ts = ImGui::CalcTextSize(text.c_str());
  draw_text(ImGui::GetWindowDrawList(),
            ImVec2(origin.x + (area.x - ts.x) / 2, origin.y + (area.y - ts.y) / 2), im(current_theme().muted),
            text);
}

PictureOutcome picture_area(MainApp& app) {
  PictureOutcome out;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 area = ImGui::GetContentRegionAvail();
  if (!app.remote_texture || app.remote_texture->width() <= 0) {
    waiting_label(origin, area);
    return out;
  }
  const PictureRect r = fit_picture(origin.x, origin.y, area.x, area.y, app.remote_texture->width(),
                                    app.remote_texture->height());
  ImGui::SetCursorScreenPos(ImVec2(r.x0, r.y0));
  out.clicked = ImGui::InvisibleButton("##picture", ImVec2(r.x1 - r.x0, r.y1 - r.y0));
  ImGui::GetWindowDrawList()->AddImage(app.remote_texture->id(), ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1));
  out.rect = r;
  out.pointer_over_picture = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  return out;
}

void notice_line(MainApp& app, Instant now) {
  if (!app.notice_until) return;
  if (now >= *app.notice_until) {
    app.notice_until.reset();
    app.notice.clear();
    return;
  }
  if (app.full_screen) return;
  const std::string text = app.notice.empty() ? std::string(tr("sess.escape_long")) : app.notice;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 4));
  ImGui::BeginChild("##notice", ImVec2(0, kNoticeHeight), false,
                    kPlain | ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::TextColored(v4(yellow_on(current_theme(), kNoticeText)), "%s", text.c_str());
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

// The floating bar of full screen; hides itself 2.5 s after the last
// activity unless pinned.
void full_screen_bar(MainApp& app, SessionActions& actions, Instant now) {
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsMousePosValid() && io.MousePos.y <= 3) app.bar_activity = now;
  if (!bar_shown(app.bar_pinned, now - app.bar_activity)) return;
  const Theme t = current_theme();
  const float x = bar_left(0, io.DisplaySize.x, app.bar_width, app.bar_position);
  ImGui::SetNextWindowPos(ImVec2(x, 2));
  begin_floating("##fullbar", at(t.panel, 0.97f), 9, ImVec2(8, 4), ImGuiWindowFlags_NoMove);
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  // The shadow, below the bar.
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  for (int i = 6; i >= 1; --i)
    bg->AddRectFilled(ImVec2(pos.x - i, pos.y + 3 - i / 2.0f),
                      ImVec2(pos.x + size.x + i, pos.y + size.y + 3 + i), IM_COL32(0, 0, 0, 90 / 6), 9 + i);
  session_toolbar(app, actions, true);
  if (size.x > 20) app.bar_width = size.x;
  if (ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem | ImGuiHoveredFlags_ChildWindows))
    app.bar_activity = now;
  ImGui::End();
  if (actions.bar_drag != 0) {
    app.bar_position = std::clamp(
        app.bar_position + actions.bar_drag / std::max(io.DisplaySize.x - app.bar_width, 1.0f), 0.0f, 1.0f);
    app.bar_activity = now;
  }
}

void stall_panel(const Theme& t) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(size.x / 2, size.y / 2 + 40), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  begin_floating("##stall", at(t.panel, 0.95f), 10, ImVec2(16, 12), ImGuiWindowFlags_NoInputs);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  text_at(tr("sess.stall_head"), 14, t.text, true);
  ImGui::Dummy(ImVec2(460, 4));
  text_at(tr("sess.stall_body"), 12, t.muted);
  ImGui::PopTextWrapPos();
  ImGui::End();
}

void remote_cursor(MainApp& app, const PictureRect& r) {
  const RemoteCursor c = app.shared->remote_cursor.get();
  if (!c.visible) return;
  const float px = r.x0 + (r.x1 - r.x0) * std::clamp(static_cast<float>(c.x) / 10000.0f, 0.0f, 1.0f);
  const float py = r.y0 + (r.y1 - r.y0) * std::clamp(static_cast<float>(c.y) / 10000.0f, 0.0f, 1.0f);
  const ImVec2 points[] = {{px, py}, {px, py + 17}, {px + 4.5f, py + 12.5f}, {px + 10.5f, py + 12}};
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  fg->AddConvexPolyFilled(points, 4, IM_COL32(0, 0, 0, 255));
  fg->AddPolyline(points, 4, IM_COL32(255, 255, 255, 255), ImDrawFlags_Closed, 1.2f);
}

SentModifiers held_modifiers() {
  const ImGuiIO& io = ImGui::GetIO();
  // The platform's shortcut key is Ctrl here; there is no Command key. The
  // right Ctrl key is the viewer's own (host_key) and is not passed on.
  const bool ctrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL];
  return SentModifiers{io.KeyAlt, ctrl, io.KeyShift, false, ctrl};
}

void release_grab() {
  if (!input_grabbed.exchange(false)) return;
  if (auto global = shared_state_global()) send_session_command(*global, msg::SpecialKey{kSpecialRelease});
}

// Grab, pointer and input forwarding; only while a picture is drawn.
void grab_and_input(MainApp& app, platform::Window& w, const PictureOutcome& pic,
                    const std::vector<platform::InputEvent>& events) {
  const bool game = app.shared->session_mode.load() == 1;
  bool hide_pointer = false;
  if (w.focused()) {
    if (pic.clicked) input_grabbed.store(true);
    hide_pointer = game && input_grabbed.load();
  } else {
    release_grab();
  }
  if (hide_pointer != app.session_pointer_hidden) {
    w.set_pointer_hidden(hide_pointer);
    app.session_pointer_hidden = hide_pointer;
  }
  const bool grabbed_game = game && input_grabbed.load();
  for (SessionMessage& m :
       translate_session_input(app.sent_modifiers, app.typed_keys, held_modifiers(), events, *pic.rect,
                               grabbed_game, !pic.pointer_over_picture))
    send_session_command(*app.shared, std::move(m));
}

// The right Ctrl key: the main window carries out what it asks for.
void host_key(MainApp& app, const std::vector<platform::InputEvent>& events, Instant now) {
  const HostKey effect = host_key_presses(app.host_key, events, now);
  if (effect == HostKey::None) return;
  release_grab();
  // The main window reads the request at its own pace: a press after the
  // third must not turn an end not yet carried out into a mere release.
  const std::uint8_t wanted = effect == HostKey::EndSession ? 2 : 1;
  std::uint8_t waiting = app.shared->session_end.load();
  while (waiting < wanted && !app.shared->session_end.compare_exchange_weak(waiting, wanted)) {
  }
}

void leave_full_screen(MainApp& app, platform::Window& w, Instant now) {
  app.full_screen = false;
  app.bar_activity = now;
  w.set_full_screen(false);
}

// Hands the paths to the session's file transfer; false without a session.
bool send_files(SharedState& st, const std::vector<std::string>& paths) {
  return st.transfers.with([&](std::shared_ptr<Transfers>& transfers) {
    if (!transfers) return false;
    for (const auto& path : paths) send_file(*transfers, path);
    return true;
  });
}

void set_notice(MainApp& app, std::string text) {
  app.notice = std::move(text);
  app.notice_until = app.clock->now() + 4s;
}

// The files menu's "Datei senden …": the desktop's file dialog, on a thread
// of its own so the picture goes on while it is open.
void start_picking_files(MainApp& app) {
  if (app.picking_files) return;
  app.picking_files = true;
  auto started = app.workers.start("Dateiauswahl", [slot = app.picked_files] {
    PickedFiles picked;
    picked.paths = pick_files_to_send(picked.error);
    slot->put(std::move(picked));
  });
  if (!started) {
    app.picking_files = false;
    set_notice(app, started.error());
  }
}

void send_picked_files(MainApp& app) {
  std::optional<PickedFiles> picked = app.picked_files->take();
  if (!picked) return;
  app.picking_files = false;
  if (!picked->error.empty()) return set_notice(app, picked->error);
  if (picked->paths.empty()) return;  // cancelled
  if (!send_files(*app.shared, picked->paths)) set_notice(app, std::string(tr("sess.no_session")));
}

// Files dropped onto a window go to the session's file transfer.
void file_drop(MainApp& app, const std::vector<platform::InputEvent>& events) {
  std::vector<std::string> paths;
  for (const auto& e : events)
    if (e.kind == platform::InputKind::FilesDropped)
      for (const auto& p : e.paths)
        if (!p.empty()) paths.push_back(p);
  if (paths.empty()) return;
  if (!send_files(*app.shared, paths)) return set_notice(app, std::string(tr("sess.drop_none")));
  set_notice(app, tr_fmt("sess.drop_sent", std::to_string(paths.size())));
}

void carry_out(MainApp& app, platform::Window& w, const SessionActions& a, Instant now) {
  SharedState& st = *app.shared;
  if (a.toggle_full_screen) {
    app.full_screen = !app.full_screen;
    app.bar_activity = now;
    w.set_full_screen(app.full_screen);
  }
  if (a.toggle_pin) {
    app.bar_pinned = !app.bar_pinned;
    app.bar_activity = now;
  }
  if (a.mode_chosen) set_session_mode(app, a.mode);
  if (a.display_chosen) {
    st.current_display.store(a.display);
    send_session_command(st, msg::SelectDisplay{a.display});
    // The old display's picture is not shown again: wait for the new one.
    st.latest_frame.take();
    app.remote_texture.reset();
    app.last_frame_seq = 0;
  }
  if (a.resolution_chosen)
    send_session_command(st, msg::SetResolution{a.resolution.width, a.resolution.height});
  if (a.special_chosen) send_session_command(st, msg::SpecialKey{a.special});
  if (a.send_file) start_picking_files(app);
  send_picked_files(app);
  if (a.open_folder) {
    if (Status opened = open_download_dir(st); !opened) set_notice(app, opened.error());
  }
  if (a.disconnect) {
    if (app.full_screen) leave_full_screen(app, w, now);
    end_remote_session(app);
  }
}

void session_window(MainApp& app, platform::Window& w) {
  SessionActions actions;
  std::vector<platform::InputEvent> events = w.frame_events();
  if (take_full_screen_keys(events)) actions.toggle_full_screen = true;
  const Instant now = app.clock->now();
  const Theme t = current_theme();

  begin_full_window("##session", kPlain | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoMove);
  if (!app.full_screen) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 4));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(t.panel));
    ImGui::BeginChild("##bar", ImVec2(0, kBarRowHeight), false,
                      kPlain | ImGuiWindowFlags_AlwaysUseWindowPadding);
    session_toolbar(app, actions, false);
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
  }
  notice_line(app, now);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(kPictureGround));
  ImGui::BeginChild("##picturepanel", ImVec2(0, 0), false, kPlain);
  const PictureOutcome pic = picture_area(app);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::End();

  if (app.full_screen) full_screen_bar(app, actions, now);
  if (session_stalled(now - app.last_frame_at)) stall_panel(t);
  host_key(app, events, now);
  if (pic.rect) {
    if (app.shared->session_mode.load() == 1) remote_cursor(app, *pic.rect);
    grab_and_input(app, w, pic, events);
  }
  carry_out(app, w, actions, now);
}

void open_session_window(MainApp& app, platform::Window& main_window, const std::string& title) {
  platform::WindowOptions o;
  o.title = title;
  o.width = 1280;
  o.height = 800;
  o.min_width = 480;
  o.min_height = 320;
  o.icon = load_window_icon();
  o.font_atlas = &shared_font_atlas();
  auto made = platform::Window::create(o);
  main_window.make_current();
  if (!made) return;
  app.session_window = std::move(*made);
  app.session_window_title = title;
  app.session_pointer_hidden = false;
  app.session_window->make_current();
  apply_look(app.appearance);
  app.session_window->focus();
  main_window.make_current();
}

// Where no second window can be opened, the session shows inside the main
// one; true when its close button was pressed.
bool inline_session(MainApp& app, const std::string& title) {
  ImGui::SetNextWindowSize(ImVec2(640, 420), ImGuiCond_FirstUseEver);
  bool open = true;
  ImGui::Begin((title + "###sessioninline").c_str(), &open);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(kPictureGround));
  ImGui::BeginChild("##inlinepicture", ImVec2(0, 0), false, kPlain);
  picture_area(app);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::End();
  return !open;
}

}  // namespace

bool upload_latest_picture(SharedState& shared, std::optional<platform::Texture>& texture,
                           std::uint64_t& last_sequence) {
  return shared.latest_frame.with([&](const std::optional<RemoteFrame>& frame) {
    if (!frame || frame->sequence == last_sequence) return false;
    if (frame->rgba.size() < static_cast<std::size_t>(frame->width) * frame->height * 4) return false;
    last_sequence = frame->sequence;
    const int w = static_cast<int>(frame->width), h = static_cast<int>(frame->height);
    if (texture) return texture->update(frame->rgba.data(), w, h).has_value();
    auto made = platform::Texture::upload(frame->rgba.data(), w, h, true);
    if (!made) return false;
    texture = std::move(*made);
    return true;
  });
}

PictureRect fit_picture(float area_x, float area_y, float area_w, float area_h, int w, int h) {
  const float pw = static_cast<float>(w), ph = static_cast<float>(h);
  const float scale = std::max(std::min(area_w / pw, area_h / ph), 0.05f);
  const float sw = pw * scale, sh = ph * scale;
  const float x = area_x + (area_w - sw) / 2, y = area_y + (area_h - sh) / 2;
  return PictureRect{x, y, x + sw, y + sh};
}

bool session_stalled(std::chrono::steady_clock::duration since) {
  return since > 4s;
}

bool bar_shown(bool pinned, std::chrono::steady_clock::duration since) {
  return pinned || since < 2500ms;
}

float bar_left(float window_left, float window_width, float bar_width, float bar_position) {
  const float free = std::max(window_width - std::max(bar_width, 120.0f), 0.0f);
  return window_left + std::clamp(bar_position, 0.0f, 1.0f) * free;
}

bool take_full_screen_keys(std::vector<platform::InputEvent>& events) {
  bool toggled = false;
  std::erase_if(events, [&](const platform::InputEvent& e) {
    if (e.kind != platform::InputKind::Key || e.key != GLFW_KEY_F11 || (e.mods & GLFW_MOD_CONTROL))
      return false;
    if (e.pressed && !e.repeat) toggled = true;
    return true;
  });
  return toggled;
}

bool session_viewport(MainApp& app, platform::Window& main_window) {
  file_drop(app, main_window.frame_events());
  if (!app.shared->connected.load()) {
    if (app.session_window) {
      app.session_window.reset();
      main_window.make_current();
    }
    return false;
  }
  if (app.shot_file) return false;  // screenshots show the main window only
  const std::string title = session_title(app);
  if (!app.session_window) {
    open_session_window(app, main_window, title);
    if (!app.session_window) return inline_session(app, title);
  }
  if (title != app.session_window_title) {
    app.session_window->set_title(title);
    app.session_window_title = title;
  }
  return false;
}

bool draw_session_window(MainApp& app, platform::Window& main_window) {
  if (!app.session_window) return false;
  platform::Window& w = *app.session_window;
  w.make_current();
  // The picture changes inside the same texture: the frame must be shown
  // even though it draws the same.
  if (upload_latest_picture(*app.shared, app.remote_texture, app.last_frame_seq)) {
    app.last_frame_at = app.clock->now();
    w.invalidate();
  }
  w.begin_frame();
  file_drop(app, w.frame_events());
  session_window(app, w);
  w.end_frame_if_changed(kPictureGround.r / 255.0f, kPictureGround.g / 255.0f, kPictureGround.b / 255.0f);
  const bool close = w.close_requested();
  w.clear_close_request();
  main_window.make_current();
  app.session_redraw_at = app.clock->now() + kIdleRedraw;
  return close;
}

bool session_frame_due(MainApp& app) {
  if (!app.session_window) return false;
  if (!app.session_window->pending_events().empty()) return true;
  if (app.clock->now() >= app.session_redraw_at) return true;
  const std::uint64_t sequence = app.shared->latest_frame.with(
      [](const std::optional<RemoteFrame>& f) { return f ? f->sequence : std::uint64_t{0}; });
  return sequence != app.last_frame_seq;
}

}  // namespace ze
