#include "uitest/uitest.h"

#include <fmt/format.h>
#include <imgui.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "core/config.h"
#include "core/texts.h"
#include "meetui/demolayouts.h"
#include "meetui/meettexts.h"
#include "meetui/meetwindow.h"
#include "meetui/pip.h"
#include "meetui/prejoin.h"
#include "platform/window.h"
#include "services/partners.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/mainapp.h"
#include "ui/sessionwin.h"
#include "ui/widgets.h"

namespace ze {

namespace fs = std::filesystem;

bool uitest_verdict(const std::vector<UiTestLine>& lines,
                    const std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>>& own_tiles,
                    std::vector<std::string>& errors) {
  bool ok = true;
  for (const UiTestLine& l : lines) ok &= l.shapes >= l.minimum;
  for (const auto& [example, counts] : own_tiles) {
    if (counts.second >= counts.first) {
      errors.push_back(fmt::format("FEHLER: eigene Kachel im Bild-im-Bild fehlt (Beispiel {})", example));
      ok = false;
    }
  }
  return ok;
}

namespace {

// Triangles of the frame's output: what the painter was given to draw.
std::size_t shapes_of(const ImDrawData* data) {
  if (!data) return 0;
  std::size_t n = 0;
  for (int i = 0; i < data->CmdListsCount; ++i)
    n += static_cast<std::size_t>(data->CmdLists[i]->IdxBuffer.Size) / 3;
  return n;
}

std::vector<std::string_view> glyph_texts() {
  std::vector<std::string_view> texts;
  for (const auto& t : UI_TEXTS) texts.insert(texts.end(), {t.de, t.en});
  for (const auto& t : meeting_texts()) texts.insert(texts.end(), {t.de, t.en});
  return texts;
}

// Off-screen windows, one per frame size, sharing fonts and textures.
class Surfaces {
 public:
  Result<platform::Window*> at(int w, int h) {
    auto& slot = windows_[{w, h}];
    if (!slot) {
      platform::WindowOptions o;
      o.title = "uitest";
      o.width = w;
      o.height = h;
      o.offscreen = true;
      o.visible = false;
      o.font_atlas = &shared_font_atlas();
      auto made = platform::Window::create(o);
      if (!made) return fail(made.error());
      slot = std::move(*made);
      // Each window has its own toolkit context: it gets the look too.
      slot->make_current();
      apply_look(load_appearance());
    }
    return slot.get();
  }
  void clear() { windows_.clear(); }

 private:
  std::map<std::pair<int, int>, std::unique_ptr<platform::Window>> windows_;
};

// A blank screen for tests of the verdict: QX_TEST_UITEST_LEER names it.
bool blanked(const std::string& name) {
  const char* v = std::getenv("QX_TEST_UITEST_LEER");
  return v && name == v;
}

class Runner {
 public:
  explicit Runner(Surfaces& s) : surfaces_(s) {}

  // Draws the closure in a frame of that size `passes` times; the count of
  // the last.
  std::size_t frame(int w, int h, const std::function<void(platform::Window&)>& draw, int passes = 2) {
    auto win = surfaces_.at(w, h);
    if (!win) {
      std::fprintf(stderr, "uitest: %s\n", win.error().c_str());
      return 0;
    }
    std::size_t n = 0;
    for (int i = 0; i < passes; ++i) {
      (*win)->begin_frame();
      draw(**win);
      (*win)->end_frame();
      n = shapes_of(ImGui::GetDrawData());
    }
    return n;
  }

  void line(std::string name, std::size_t shapes, std::size_t minimum) {
    if (blanked(name)) shapes = 0;
    std::printf("%s: %zu Formen gezeichnet\n", name.c_str(), shapes);
    std::fflush(stdout);
    lines.push_back({std::move(name), shapes, minimum});
  }

  std::vector<UiTestLine> lines;

 private:
  Surfaces& surfaces_;
};

// The main window's pages and the session window over the demo data.
void main_window_screens(Runner& run, SharedStateRef shared) {
  auto made = create_main_app(shared, true, std::nullopt);
  MainApp& app = *made;
  record_partner_connect(app.partners, "123456789", "tulpax", true);
  set_partner_name(app.partners, "123456789", "Test-PC");
  record_partner_connect(app.partners, "987654321", "", false);
  app.connect_id = "123456789";
  app.selected_device = "123456789";
  shared->device_id.set("497628420");
  post_connection_request(*shared, "Lumo Laptop", "1234", steady_clock().now());
  struct Shown {
    std::string_view name;
    Page page;
    std::uint8_t section;
  };
  for (const Shown& p : {Shown{"Start", Page::Start, 0}, Shown{"Geraete", Page::Devices, 0},
                         Shown{"Einstellungen", Page::Settings, 0}, Shown{"Konto", Page::Settings, 2},
                         Shown{"Meet", Page::Meet, 0}, Shown{"Freunde", Page::Friends, 0}}) {
    app.page = p.page;
    app.section = p.section;
    run.line(std::string(p.name),
             run.frame(
                 1100, 720, [&](platform::Window& w) { update(app, w); }, 1),
             10);
  }
  shared->connected.store(true);
  shared->remote_size.set(Resolution{1920, 1080});
  for (bool full : {false, true}) {
    app.full_screen = full;
    std::size_t n = 0;
    run.frame(1100, 720, [&](platform::Window& w) {
      update(app, w);
      draw_session_window(app, w);
      if (app.session_window) {
        ImGuiContext* main = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(app.session_window->imgui());
        n = shapes_of(ImGui::GetDrawData());
        ImGui::SetCurrentContext(main);
      }
    });
    run.line(full ? "Sitzung Vollbild" : "Sitzung", n, 10);
  }
  shared->connected.store(false);
  run.frame(
      1100, 720, [&](platform::Window& w) { update(app, w); }, 1);  // closes the session window
}

void meeting_screens(Runner& run,
                     std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>>& own) {
  DemoLayout first = demo_meeting_layouts(0);
  PreJoinView pre{first.view.room_id,
                  first.view.title,
                  "Mara",
                  first.view.microphones,
                  first.view.cameras,
                  "",
                  0,
                  0,
                  0.2f,
                  true,
                  false,
                  true,
                  false};
  run.line("Meet Beitritt",
           run.frame(920, 640, [&](platform::Window&) { prejoin_screen(pre, std::nullopt); }), 30);
  run.line("Meet Warteschirm",
           run.frame(920, 640,
                     [&](platform::Window&) { waiting_screen("Wochenbesprechung", "Gleich gehts los."); }),
           12);
  MeetingTextures textures;
  update_check_textures(textures);
  for (std::size_t i = 0; i < kDemoLayoutCount; ++i) {
    DemoLayout d = demo_meeting_layouts(i);
    const bool narrow = d.name.starts_with("Info");
    const std::size_t n = run.frame(narrow ? 560 : 1100, narrow ? 430 : 720, [&](platform::Window&) {
      MeetingActions dropped;
      meeting_window(dropped, d.view, d.win, textures);
    });
    run.line(fmt::format("Meet {}", d.name), n, 40);
  }
  std::map<std::pair<std::size_t, bool>, std::size_t> pip;
  for (auto [example, show] : {std::pair{2u, true}, {2u, false}, {0u, true}, {0u, false}}) {
    DemoLayout d = demo_meeting_layouts(example);
    bool flag = show;
    const std::size_t n = run.frame(260, 330, [&](platform::Window&) {
      MeetingActions dropped;
      const Theme t = current_theme();
      ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(im(t.bg)));
      begin_full_window("##pip", ImGuiWindowFlags_NoDecoration);
      ImGui::PopStyleColor();
      pip_window(dropped, ImVec2(0, 0), ImGui::GetIO().DisplaySize, d.view, textures, flag);
      ImGui::End();
    });
    const std::string name = fmt::format("Meet Bild-im-Bild (Beispiel {}, eigen {})", example, show);
    run.line(name, n, 12);
    pip[{example, show}] = blanked(name) ? 0 : n;
  }
  for (std::size_t example : {0u, 2u})
    own.push_back({example, {pip[{example, true}], pip[{example, false}]}});
}

}  // namespace

int run_uitest(SharedStateRef shared) {
  std::string folder = (fs::temp_directory_path() / "qx-uitest-XXXXXX").string();
  const bool made = mkdtemp(folder.data()) != nullptr;
  if (made) {
    set_config_env(folder);
    (void)write_file_whole(fs::path(folder) / "noupdate", "1", false);
  }
  bool ok = made;
  std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> own;
  std::vector<std::string> errors;
  if (auto up = platform::init_windowing(platform::GlPath::Default); !up) {
    std::fprintf(stderr, "uitest: %s\n", up.error().c_str());
    ok = false;
  } else {
    build_fonts(glyph_texts());
    Surfaces surfaces;
    Runner run(surfaces);
    if (auto first = surfaces.at(1100, 720)) {
      (*first)->make_current();
      setup_gui();
      main_window_screens(run, shared);
      meeting_screens(run, own);
      ok &= uitest_verdict(run.lines, own, errors);
    } else {
      std::fprintf(stderr, "uitest: %s\n", first.error().c_str());
      ok = false;
    }
    if (auto first = surfaces.at(1100, 720)) (*first)->make_current();
    clear_named_textures();
    clear_icon_textures();
    surfaces.clear();
    platform::shutdown_windowing();
  }
  for (const std::string& e : errors) std::printf("%s\n", e.c_str());
  if (made) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::printf("%s\n", ok ? "UITEST OK" : "UITEST FAIL");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace ze
