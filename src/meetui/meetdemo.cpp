#include "meetui/meetdemo.h"

#include <fmt/format.h>
#include <imgui.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/process.h"
#include "core/texts.h"
#include "meetui/demolayouts.h"
#include "meetui/meettexts.h"
#include "meetui/meetwindow.h"
#include "meetui/pip.h"
#include "meetui/prejoin.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/mainapp.h"
#include "ui/screenshot.h"

namespace ze {

namespace {

constexpr int kShotFrame = 6;

bool parse_size(std::string_view text, int& w, int& h) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return false;
  const auto a = parse_arg_u32(text.substr(0, x));
  const auto b = parse_arg_u32(text.substr(x + 1));
  if (!a || !b || *a < 200 || *b < 200 || *a > 8192 || *b > 8192) return false;
  w = static_cast<int>(*a);
  h = static_cast<int>(*b);
  return true;
}

void log_line(const std::string& line) {
  std::ofstream out(config_dir() / "meetdemo-aktionen.txt", std::ios::app);
  out << line << '\n';
}

// What the meeting frame would do with an action, as far as the demo view
// can show it.
void apply_to_demo(const MeetingAction& a, MeetingView& v, MeetingWindowState& win) {
  if (auto* m = std::get_if<action::MuteMic>(&a)) v.mic_muted = m->muted;
  if (auto* c = std::get_if<action::Camera>(&a)) v.video_on = c->on;
  if (auto* h = std::get_if<action::RaiseHand>(&a)) v.hand_up = h->up;
  if (auto* c = std::get_if<action::Chat>(&a)) {
    v.chat.push_back(ViewChatLine{v.people.empty() ? "" : v.people[0].name, c->text, 1, true});
    v.unread = 0;
  }
  if (auto* ad = std::get_if<action::Admit>(&a))
    std::erase_if(v.waiting, [&](const ViewGuest& g) { return g.id == ad->peer; });
  if (auto* d = std::get_if<action::Deny>(&a))
    std::erase_if(v.waiting, [&](const ViewGuest& g) { return g.id == d->peer; });
  if (std::holds_alternative<action::AdmitAll>(a)) v.waiting.clear();
  if (auto* w = std::get_if<action::WaitingRoom>(&a)) v.waiting_room_on = w->on;
  if (auto* r = std::get_if<action::RedFrame>(&a)) v.red_frame = r->on;
  if (auto* g = std::get_if<action::NoiseGate>(&a)) {
    v.gate_on = g->on;
    v.gate_strictness = g->strictness;
  }
  if (auto* av = std::get_if<action::Avatar>(&a)) v.avatar_on = av->on;
  if (auto* l = std::get_if<action::AvatarLook>(&a)) v.avatar_look = l->look;
  if (auto* p = std::get_if<action::PickCamera>(&a)) v.camera_index = p->index;
  if (auto* p = std::get_if<action::PickMic>(&a)) v.mic_index = p->index;
  if (auto* p = std::get_if<action::PickSpeaker>(&a)) v.speaker_index = p->index;
  if (auto* s = std::get_if<action::ShareScreen>(&a); s && !s->on) {
    v.sharing = false;
    std::erase_if(v.screens, [](const ViewGuest& g) { return g.id == 1; });
  }
  (void)win;
}

std::vector<std::string_view> glyph_texts() {
  std::vector<std::string_view> texts;
  for (const auto& t : UI_TEXTS) {
    texts.push_back(t.de);
    texts.push_back(t.en);
  }
  for (const auto& t : meeting_texts()) {
    texts.push_back(t.de);
    texts.push_back(t.en);
  }
  return texts;
}

struct DemoWindows {
  std::unique_ptr<platform::Window> main;
  std::unique_ptr<platform::Window> pip;
};

Result<std::unique_ptr<platform::Window>> open_window(const std::string& title, int w, int h, int min_w,
                                                      int min_h, bool offscreen, bool on_top) {
  platform::WindowOptions o;
  o.title = title;
  o.width = w;
  o.height = h;
  o.min_width = min_w;
  o.min_height = min_h;
  o.offscreen = offscreen;
  o.always_on_top = on_top;
  o.font_atlas = &shared_font_atlas();
  return platform::Window::create(o);
}

void end_frame(platform::Window& w) {
  const Theme t = current_theme();
  w.end_frame(t.bg.r / 255.0f, t.bg.g / 255.0f, t.bg.b / 255.0f);
}

}  // namespace

Result<MeetDemoOptions> meet_demo_options(const std::vector<std::string>& list) {
  const Args args{list};
  MeetDemoOptions o;
  if (const auto n = arg_after(args, "--meetdemo")) {
    const auto v = parse_arg_number(*n);
    if (!v) return fail(fmt::format("--meetdemo: keine Zahl: {}", *n));
    o.layout = static_cast<std::size_t>(std::min<std::uint64_t>(*v, 1000));
  }
  if (const auto s = arg_after(args, "--meetscreen")) {
    if (*s != "beitritt" && *s != "warten" && *s != "bild")
      return fail(fmt::format("--meetscreen: unbekannt: {} (beitritt, warten oder bild)", *s));
    o.screen = *s;
  }
  if (o.screen == "bild") o.width = 260, o.height = 330;
  if (const auto s = arg_after(args, "--meetsize"); s && !parse_size(*s, o.width, o.height))
    return fail(fmt::format("--meetsize: erwartet BREITExHOEHE: {}", *s));
  if (has_arg(args, "--shot")) o.shot_file = arg_after(args, "--shot").value_or("quorlantix-shot.jpg");
  return o;
}

int run_meeting_demo(const std::vector<std::string>& args) {
  auto parsed = meet_demo_options(args);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    return 2;
  }
  const MeetDemoOptions o = *parsed;
  if (auto ok = platform::init_windowing(platform::GlPath::Default); !ok) {
    std::fprintf(stderr, "Fenster: %s\n", ok.error().c_str());
    return 1;
  }
  const auto texts = glyph_texts();
  build_fonts(texts);
  const bool offscreen = o.shot_file.has_value();
  const bool pip_only = o.screen == "bild";
  const std::string title = pip_only ? std::string("Meeting") : std::string(tr("meet.window"));
  auto made =
      open_window(title, o.width, o.height, pip_only ? 0 : 560, pip_only ? 0 : 430, offscreen, pip_only);
  if (!made) {
    std::fprintf(stderr, "Fenster: %s\n", made.error().c_str());
    return 1;
  }
  DemoWindows windows;
  windows.main = std::move(*made);
  windows.main->make_current();
  setup_gui();
  DemoLayout demo = demo_meeting_layouts(o.layout);
  PreJoinView pre{demo.view.room_id,
                  demo.view.title,
                  "Mara",
                  demo.view.microphones,
                  demo.view.cameras,
                  "",
                  1,
                  1,
                  0.35f,
                  true,
                  true,
                  true,
                  false};
  MeetingTextures textures;
  update_check_textures(textures);
  float last_zoom = demo.win.zoom;
  int frame = 0;
  bool running = true;
  while (running) {
    platform::pump_events(offscreen ? 0.0 : 0.03);
    ++frame;
    MeetingActions actions;
    platform::Window& w = *windows.main;
    w.begin_frame();
    if (o.screen == "beitritt") {
      const PreJoinChoice c = prejoin_screen(pre, textures.own);
      if (c == PreJoinChoice::ToggleMic) pre.mic_on = !pre.mic_on;
      if (c == PreJoinChoice::ToggleCamera) pre.camera_on = !pre.camera_on;
      if (c == PreJoinChoice::Join) log_line("Beitreten");
      if (c == PreJoinChoice::Back) log_line("Zurueck");
    } else if (o.screen == "warten") {
      if (waiting_screen(demo.view.title, "")) log_line("Abbrechen");
    } else if (pip_only) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      begin_full_window("##pip_demo", ImGuiWindowFlags_NoDecoration);
      pip_window(actions, ImVec2(0, 0), ImGui::GetIO().DisplaySize, demo.view, textures,
                 demo.win.pip_show_self);
      ImGui::End();
    } else {
      meeting_window(actions, demo.view, demo.win, textures);
    }
    end_frame(w);
    if (w.close_requested()) running = false;
    // The small window that stays on top, while its button is on.
    if (!pip_only && demo.win.pip_open && !windows.pip) {
      auto pip = open_window("Meeting", 260, 330, 0, 0, offscreen, true);
      if (pip) windows.pip = std::move(*pip);
    }
    if (windows.pip && !demo.win.pip_open) windows.pip.reset();
    if (windows.pip) {
      windows.pip->begin_frame();
      begin_full_window("##pip", ImGuiWindowFlags_NoDecoration);
      pip_window(actions, ImVec2(0, 0), ImGui::GetIO().DisplaySize, demo.view, textures,
                 demo.win.pip_show_self);
      ImGui::End();
      end_frame(*windows.pip);
      if (windows.pip->close_requested()) demo.win.pip_open = false;
    }
    for (const MeetingAction& a : actions) {
      log_line(describe_action(a));
      apply_to_demo(a, demo.view, demo.win);
    }
    if (demo.win.zoom != last_zoom) {
      last_zoom = demo.win.zoom;
      log_line(fmt::format("zoom {:.4f}", last_zoom));
    }
    if (o.shot_file && frame == kShotFrame) {
      auto picture = w.read_pixels();
      int code = kShotNoPicture;
      if (!picture)
        std::fprintf(stderr, "SHOT: kein Bild bekommen\n");
      else
        code = write_gui_screenshot(*picture, *o.shot_file) ? kShotWritten : kShotFailed;
      running = false;
      windows.pip.reset();
      windows.main->make_current();
      clear_named_textures();
      clear_icon_textures();
      windows.main.reset();
      platform::shutdown_windowing();
      return code;
    }
  }
  windows.pip.reset();
  windows.main->make_current();
  clear_named_textures();
  clear_icon_textures();
  windows.main.reset();
  platform::shutdown_windowing();
  return 0;
}

}  // namespace ze
