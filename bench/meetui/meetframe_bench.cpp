// One frame of the meeting window in a meeting of four with one shared
// screen: four new 640 x 360 camera pictures and a new 1920 x 1080 screen
// picture into the window's textures, the window drawn from the view,
// everything finished on the GL. Beside it, the uploads alone through the
// window's textures, and bare glTexSubImage2D uploads of the same pictures:
// the floor any frame pays. The window's uploads should stay within 1.3
// times the bare ones. Needs an X display (run it under Xvfb).

#include <benchmark/benchmark.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "meetui/demolayouts.h"
#include "meetui/meetwindow.h"
#include "platform/window.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"

namespace {

constexpr int kCamW = 640, kCamH = 360, kScreenW = 1920, kScreenH = 1080, kPeople = 4;

struct Picture {
  int width, height;
  std::vector<std::uint8_t> rgba;
};

Picture picture(int w, int h, std::uint32_t seed) {
  Picture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < p.rgba.size(); ++i)
    p.rgba[i] = static_cast<std::uint8_t>((i + seed) * 2654435761u >> 24);
  return p;
}

// Four cameras and the screen, as the meeting step leaves them each frame.
const std::vector<Picture>& pictures() {
  static const std::vector<Picture> all = [] {
    std::vector<Picture> p;
    for (int i = 0; i < kPeople; ++i) p.push_back(picture(kCamW, kCamH, 7u * i));
    p.push_back(picture(kScreenW, kScreenH, 99));
    return p;
  }();
  return all;
}

// The meeting window's size, off-screen; its GL context holds the textures.
ze::platform::Window& meeting_gl_window() {
  static std::unique_ptr<ze::platform::Window> window = [] {
    if (auto ok = ze::platform::init_windowing(ze::platform::GlPath::Default); !ok) {
      std::fprintf(stderr, "Fenster: %s\n", ok.error().c_str());
      std::exit(1);
    }
    ze::build_fonts();
    ze::platform::WindowOptions o;
    o.offscreen = true;
    o.visible = false;
    o.width = 920;
    o.height = 600;
    o.font_atlas = &ze::shared_font_atlas();
    auto made = ze::platform::Window::create(o);
    if (!made) {
      std::fprintf(stderr, "kein GL-Fenster: %s\n", made.error().c_str());
      std::exit(1);
    }
    (*made)->make_current();
    ze::setup_gui();
    return std::move(*made);
  }();
  return *window;
}

// The window's textures of the four cameras and the screen.
struct WindowTextures {
  std::vector<ze::platform::Texture> textures;
  ze::MeetingTextures meet;
  std::string error;

  WindowTextures() {
    for (const Picture& p : pictures()) {
      auto made = ze::platform::Texture::upload(p.rgba.data(), p.width, p.height);
      if (!made) {
        error = made.error();
        return;
      }
      textures.push_back(std::move(*made));
    }
    auto as_meet = [](const ze::platform::Texture& t) {
      return ze::MeetTexture{t.id(), t.width(), t.height()};
    };
    meet.own = as_meet(textures[0]);
    for (std::uint64_t id = 2; id <= kPeople; ++id) meet.cameras[id] = as_meet(textures[id - 1]);
    meet.screens[2] = as_meet(textures[kPeople]);
  }

  // New pictures in place, as the window does when their count changed.
  bool upload() {
    const auto& pics = pictures();
    for (std::size_t i = 0; i < pics.size(); ++i)
      if (!textures[i].update(pics[i].rgba.data(), pics[i].width, pics[i].height)) return false;
    return true;
  }
};

void BM_MeetingWindowFrame(benchmark::State& state) {
  ze::platform::Window& w = meeting_gl_window();
  // The own participant is 1; participant 2 shares its screen.
  ze::MeetingView view = ze::demo_meeting_view(kPeople, false, false);
  view.screens = {ze::ViewGuest{2, view.people[1].name}};
  ze::MeetingWindowState win;
  WindowTextures t;
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  for (auto _ : state) {
    if (!t.upload()) return state.SkipWithError("nicht hochgeladen");
    w.begin_frame();
    ze::MeetingActions actions;
    ze::meeting_window(actions, view, win, t.meet);
    w.end_frame(0.1f, 0.1f, 0.12f);
    glFinish();
  }
}
BENCHMARK(BM_MeetingWindowFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeetingWindowUploads(benchmark::State& state) {
  meeting_gl_window();
  WindowTextures t;
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  for (auto _ : state) {
    if (!t.upload()) return state.SkipWithError("nicht hochgeladen");
    glFinish();
  }
}
BENCHMARK(BM_MeetingWindowUploads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareUploads(benchmark::State& state) {
  meeting_gl_window();
  const auto& pics = pictures();
  std::vector<GLuint> names(pics.size());
  glGenTextures(static_cast<GLsizei>(names.size()), names.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (std::size_t i = 0; i < pics.size(); ++i) {
    glBindTexture(GL_TEXTURE_2D, names[i]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, pics[i].width, pics[i].height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 pics[i].rgba.data());
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < pics.size(); ++i) {
      glBindTexture(GL_TEXTURE_2D, names[i]);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pics[i].width, pics[i].height, GL_RGBA, GL_UNSIGNED_BYTE,
                      pics[i].rgba.data());
    }
    glFinish();
  }
  glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
}
BENCHMARK(BM_BareUploads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
