// Native windows on a private X server: off-screen frames, read-back,
// shared textures across windows, window state changes.
#include "platform/window.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/support.h"

// X11 last: its macros clash with the test framework.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/xquiet.h"

namespace ze::platform {
namespace {

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb("1280x800x24");
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    shutdown_windowing();
    delete xvfb_;
  }
  static inline test::Xvfb* xvfb_ = nullptr;
  ImFontAtlas atlas_;
};

// Counts pixels within a small distance of the colour.
size_t count_colour(const RgbaImage& img, int r, int g, int b) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    if (std::abs(img.pixels[i] - r) < 4 && std::abs(img.pixels[i + 1] - g) < 4 &&
        std::abs(img.pixels[i + 2] - b) < 4)
      ++n;
  }
  return n;
}

TEST_F(WindowTest, OffscreenFrameIsReadBackTopDown) {
  auto win = Window::create({.width = 200, .height = 100, .offscreen = true, .font_atlas = &atlas_});
  ASSERT_TRUE(win) << win.error();
  (*win)->begin_frame();
  // A red block in the upper left quarter only.
  ImGui::GetForegroundDrawList()->AddRectFilled({0, 0}, {100, 50}, IM_COL32(255, 0, 0, 255));
  (*win)->end_frame(0, 0, 1);
  auto img = (*win)->read_pixels();
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, 200);
  ASSERT_EQ(img->height, 100);
  EXPECT_EQ(count_colour(*img, 255, 0, 0), 100u * 50u);
  EXPECT_EQ(count_colour(*img, 0, 0, 255), 200u * 100u - 100u * 50u);
  // Row 0 is the top of the picture.
  EXPECT_EQ(img->pixels[0], 255);
  EXPECT_EQ(img->pixels[(99 * 200 + 199) * 4 + 2], 255);
}

TEST_F(WindowTest, TextureSharedAcrossWindowsAndUpdatedInPlace) {
  auto a = Window::create({.width = 64, .height = 64, .offscreen = true, .font_atlas = &atlas_});
  auto b = Window::create({.width = 64, .height = 64, .offscreen = true, .font_atlas = &atlas_});
  ASSERT_TRUE(a && b);
  (*a)->make_current();
  RgbaImage green{2, 2, std::vector<std::uint8_t>(16, 0)};
  for (int i = 0; i < 4; ++i) green.pixels[i * 4 + 1] = green.pixels[i * 4 + 3] = 255;
  auto tex = Texture::upload(green, false);
  ASSERT_TRUE(tex) << tex.error();

  auto draw_with = [&](Window& w) {
    w.begin_frame();
    ImGui::GetForegroundDrawList()->AddImage(tex->id(), {0, 0}, {64, 64});
    w.end_frame();
    return *w.read_pixels();
  };
  // Drawn in the other window's context: the texture is shared.
  EXPECT_EQ(count_colour(draw_with(**b), 0, 255, 0), 64u * 64u);

  RgbaImage white{2, 2, std::vector<std::uint8_t>(16, 255)};
  ASSERT_TRUE(tex->update(white));
  EXPECT_EQ(count_colour(draw_with(**b), 255, 255, 255), 64u * 64u);
  // A new size is a new storage, same handle.
  void* id = tex->id();
  RgbaImage big{4, 4, std::vector<std::uint8_t>(64, 255)};
  ASSERT_TRUE(tex->update(big));
  EXPECT_EQ(tex->id(), id);
  EXPECT_EQ(tex->width(), 4);
}

TEST_F(WindowTest, FontAtlasSurvivesClosingTheWindowThatMadeIt) {
  atlas_.AddFontDefault();
  auto a = Window::create({.width = 120, .height = 40, .offscreen = true, .font_atlas = &atlas_});
  ASSERT_TRUE(a);
  (*a)->begin_frame();
  (*a)->end_frame();
  auto b = Window::create({.width = 120, .height = 40, .offscreen = true, .font_atlas = &atlas_});
  ASSERT_TRUE(b);
  a->reset();
  (*b)->begin_frame();
  ImGui::GetForegroundDrawList()->AddText({2, 2}, IM_COL32(255, 255, 255, 255), "Hallo");
  (*b)->end_frame();
  auto img = (*b)->read_pixels();
  ASSERT_TRUE(img);
  EXPECT_GT(count_colour(*img, 255, 255, 255), 20u);
}

TEST_F(WindowTest, VisibleWindowStateChanges) {
  auto win = Window::create({.title = "Probe",
                             .width = 300,
                             .height = 200,
                             .min_width = 250,
                             .min_height = 150,
                             .visible = false,
                             .font_atlas = &atlas_});
  ASSERT_TRUE(win) << win.error();
  Window& w = **win;
  EXPECT_FALSE(w.visible());
  w.show();
  EXPECT_TRUE(test::wait_until(
      [&] {
        pump_events();
        return w.visible();
      },
      std::chrono::seconds(10)));
  w.begin_frame();
  w.end_frame(1, 1, 0);
  auto img = w.read_pixels();
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 300);
  w.set_always_on_top(true);
  w.set_full_screen(true);
  EXPECT_TRUE(w.full_screen());
  w.set_full_screen(false);
  EXPECT_FALSE(w.full_screen());
  w.hide();
  EXPECT_TRUE(test::wait_until(
      [&] {
        pump_events();
        return !w.visible();
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(w.close_requested());
}

TEST_F(WindowTest, InputIsRecordedPerWindowInArrivalOrder) {
  auto win = Window::create({.title = "Eingabe", .width = 200, .height = 150, .font_atlas = &atlas_});
  auto other = Window::create({.title = "Andere", .width = 100, .height = 100, .font_atlas = &atlas_});
  ASSERT_TRUE(win && other);
  Window& w = **win;
  glfwSetWindowPos(w.native(), 100, 100);
  glfwSetWindowPos((*other)->native(), 600, 100);
  w.focus();
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  // Both windows mapped where they were put, this one with the focus:
  // the injected input goes to it.
  auto placed = [&](Window& window, int x, int y) {
    int at_x = -1, at_y = -1;
    glfwGetWindowPos(window.native(), &at_x, &at_y);
    return window.visible() && at_x == x && at_y == y;
  };
  XSync(dpy, False);
  ASSERT_TRUE(test::wait_until(
      [&] {
        pump_events();
        return placed(w, 100, 100) && placed(**other, 600, 100) && w.focused();
      },
      std::chrono::seconds(60)));
  w.begin_frame();  // drops what arrived while mapping
  w.end_frame();
  XTestFakeMotionEvent(dpy, -1, 150, 160, 0);
  XTestFakeButtonEvent(dpy, 1, True, 0);
  XTestFakeButtonEvent(dpy, 1, False, 0);
  const KeyCode a = XKeysymToKeycode(dpy, XK_a);
  XTestFakeKeyEvent(dpy, a, True, 0);
  XTestFakeKeyEvent(dpy, a, False, 0);
  XTestFakeButtonEvent(dpy, 5, True, 0);  // wheel down
  XTestFakeButtonEvent(dpy, 5, False, 0);
  XSync(dpy, False);
  // Wait for the last injected event (the wheel) to be recorded.
  auto wheel_arrived = [&] {
    pump_events(0.05);
    return std::ranges::any_of(w.pending_events(), [](auto& e) { return e.kind == InputKind::Wheel; });
  };
  ASSERT_TRUE(test::wait_until(wheel_arrived, std::chrono::seconds(10)));
  // A frame takes the click alone, then the key's press with its text, then
  // its release: the toolkit sees every one of them.
  std::vector<std::vector<InputKind>> frames;
  std::vector<InputEvent> events;
  int characters_seen = 0;
  do {
    w.begin_frame();
    std::vector<InputKind> kinds;
    for (const auto& e : w.frame_events()) {
      events.push_back(e);
      if (e.kind == InputKind::PointerMoved || e.kind == InputKind::PointerEnter ||
          e.kind == InputKind::Focus)
        continue;
      kinds.push_back(e.kind);
    }
    characters_seen += ImGui::GetIO().InputQueueCharacters.Size;
    w.end_frame();
    if (!kinds.empty()) frames.push_back(kinds);
  } while (!w.pending_events().empty());
  const std::vector<std::vector<InputKind>> expected = {{InputKind::PointerButton, InputKind::PointerButton},
                                                        {InputKind::Key, InputKind::Text},
                                                        {InputKind::Key, InputKind::Wheel}};
  EXPECT_EQ(frames, expected);
  auto first =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.kind == InputKind::PointerButton; });
  ASSERT_NE(first, events.end());
  EXPECT_TRUE(first->pressed);
  EXPECT_NEAR(first->x, 50, 1);
  EXPECT_NEAR(first->y, 60, 1);
  auto text = std::find_if(events.begin(), events.end(), [](auto& e) { return e.kind == InputKind::Text; });
  ASSERT_NE(text, events.end());
  EXPECT_EQ(text->codepoint, U'a');
  // The toolkit of this window saw the typed character; the other none.
  EXPECT_EQ(characters_seen, 1);
  (*other)->begin_frame();
  EXPECT_TRUE((*other)->frame_events().empty() ||
              std::none_of((*other)->frame_events().begin(), (*other)->frame_events().end(), [](auto& e) {
                return e.kind == InputKind::Key || e.kind == InputKind::PointerButton;
              }));
  (*other)->end_frame();
  XCloseDisplay(dpy);
}

// A window at rest shows a frame only when it would look different, and a
// window wholly covered by another shows none until it is uncovered.
TEST_F(WindowTest, ShowsAFrameOnlyWhenItChangedAndNothingWhileCovered) {
  auto low = Window::create({.width = 200, .height = 150, .font_atlas = &atlas_});
  ASSERT_TRUE(low) << low.error();
  Window& w = **low;
  auto frame = [&](ImU32 colour) {
    w.begin_frame();
    ImGui::GetForegroundDrawList()->AddRectFilled({10, 10}, {60, 40}, colour);
    return w.end_frame_if_changed(0, 0, 0.5f);
  };
  ASSERT_TRUE(test::wait_until(
      [&] {
        pump_events(0.05);
        return w.shows_anything();
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(frame(IM_COL32(255, 0, 0, 255)));
  EXPECT_FALSE(frame(IM_COL32(255, 0, 0, 255)));
  EXPECT_TRUE(frame(IM_COL32(0, 255, 0, 255)));
  w.invalidate();  // e.g. a texture it shows changed in place
  EXPECT_TRUE(frame(IM_COL32(0, 255, 0, 255)));
  EXPECT_FALSE(frame(IM_COL32(0, 255, 0, 255)));

  // A larger window on top hides it wholly.
  auto high = Window::create({.width = 640, .height = 480, .font_atlas = &atlas_});
  ASSERT_TRUE(high) << high.error();
  ASSERT_TRUE(test::wait_until(
      [&] {
        pump_events(0.05);
        return !w.shows_anything();
      },
      std::chrono::seconds(30)));
  EXPECT_FALSE(frame(IM_COL32(0, 0, 255, 255)));
  // Uncovered, it draws what it missed.
  high->reset();
  ASSERT_TRUE(test::wait_until(
      [&] {
        pump_events(0.05);
        return w.shows_anything();
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(frame(IM_COL32(0, 0, 255, 255)));
  w.hide();
  EXPECT_FALSE(frame(IM_COL32(255, 255, 255, 255)));
}

// The windowing library puts Xlib's default error handler (which ends the
// process) back after every call it guards; a late request on a window that
// is gone, on our own connection or the library's, must still be no end.
TEST_F(WindowTest, ProtocolErrorsAfterWindowsCameAndWentEndNothing) {
  x11::DisplayPtr own = x11::open_display(xvfb_->display());
  ASSERT_TRUE(own);
  for (int round = 0; round < 2; ++round) {
    auto win = Window::create({.width = 120, .height = 80, .visible = true, .font_atlas = &atlas_});
    ASSERT_TRUE(win) << win.error();
    (*win)->begin_frame();
    (*win)->end_frame(0, 0, 0);
    pump_events(0);
    win->reset();
    // A window id nobody has: BadWindow on both connections.
    XMapWindow(own.get(), 0x3fffff0);
    XSync(own.get(), False);
    EXPECT_EQ(x11::take_error(own.get()), BadWindow);
    Display* gui = glfwGetX11Display();
    ASSERT_NE(gui, nullptr);
    XMapWindow(gui, 0x3fffff1);
    XSync(gui, False);
  }
}

TEST(WindowStart, WithoutDisplayFailsWithADescription) {
  shutdown_windowing();
  const char* old = getenv("DISPLAY");
  std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  ImFontAtlas atlas;
  auto win = Window::create({.width = 10, .height = 10, .font_atlas = &atlas});
  ASSERT_FALSE(win);
  EXPECT_NE(win.error().find("DISPLAY"), std::string::npos) << win.error();
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace ze::platform
