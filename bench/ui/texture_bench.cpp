// A new 1920 x 1080 remote picture from the shared slot into the session
// window's texture, beside a bare glTexSubImage2D of the same bytes. Both
// wait for the GL to finish. Needs an X display (run it under Xvfb).

#include <benchmark/benchmark.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/shared.h"
#include "platform/window.h"
#include "ui/sessionwin.h"

namespace {

constexpr int kW = 1920, kH = 1080;

std::vector<std::uint8_t> picture() {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kW) * kH * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return rgba;
}

// One off-screen window whose GL context holds the textures.
ze::platform::Window& gl_window() {
  static std::unique_ptr<ze::platform::Window> window = [] {
    ze::platform::WindowOptions o;
    o.offscreen = true;
    o.visible = false;
    o.width = 64;
    o.height = 64;
    auto made = ze::platform::Window::create(o);
    if (!made) {
      std::fprintf(stderr, "kein GL-Fenster: %s\n", made.error().c_str());
      std::exit(1);
    }
    (*made)->make_current();
    return std::move(*made);
  }();
  return *window;
}

void BM_SlotToTexture(benchmark::State& state) {
  gl_window();
  auto shared = ze::make_shared_state({});
  shared->latest_frame.set(ze::RemoteFrame{picture(), 1, kW, kH});
  std::optional<ze::platform::Texture> texture;
  std::uint64_t shown = 0;
  ze::upload_latest_picture(*shared, texture, shown);  // the first one allocates
  for (auto _ : state) {
    shared->latest_frame.with([](std::optional<ze::RemoteFrame>& f) { ++f->sequence; });
    if (!ze::upload_latest_picture(*shared, texture, shown)) state.SkipWithError("nicht hochgeladen");
    glFinish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_SlotToTexture)->Unit(benchmark::kMillisecond);

void BM_BareTexSubImage(benchmark::State& state) {
  gl_window();
  const auto bytes = picture();
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
  for (auto _ : state) {
    glBindTexture(GL_TEXTURE_2D, name);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    glFinish();
  }
  glDeleteTextures(1, &name);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_BareTexSubImage)->Unit(benchmark::kMillisecond);

}  // namespace
