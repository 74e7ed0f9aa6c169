// The session window's rules without a window: fitting the picture, the
// stall panel's and the full-screen bar's times, F11, the toolbar's texts
// and the mode switch with its grab and release.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include "core/texts.h"
#include "support/support.h"
#include "ui/mainapp.h"
#include "ui/sessionbar.h"
#include "ui/sessions.h"
#include "ui/sessionwin.h"
#include "viewer/commands.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

TEST(SessionWindow, ThePictureFillsThePanelWithItsAspectAndAtLeastFivePercent) {
  struct Case {
    float aw, ah;
    int w, h;
    PictureRect want;
  };
  const Case cases[] = {
      {1000, 700, 1920, 1080, {0, 68.75f, 1000, 631.25f}},  // reduced, centred
      {1600, 1000, 1280, 720, {0, 50, 1600, 950}},          // enlarged
      {50, 50, 3840, 2160, {-71, -29, 121, 79}},            // never below 5 %
  };
  for (const auto& c : cases) {
    const PictureRect r = fit_picture(0, 0, c.aw, c.ah, c.w, c.h);
    EXPECT_NEAR(r.x0, c.want.x0, 1e-3);
    EXPECT_NEAR(r.y0, c.want.y0, 1e-3);
    EXPECT_NEAR(r.x1, c.want.x1, 1e-3);
    EXPECT_NEAR(r.y1, c.want.y1, 1e-3);
  }
}

TEST(SessionWindow, StallPanelAndFullScreenBarTimes) {
  EXPECT_FALSE(session_stalled(4s));
  EXPECT_TRUE(session_stalled(4s + 1ms));
  EXPECT_TRUE(bar_shown(false, 2499ms));
  EXPECT_FALSE(bar_shown(false, 2500ms));
  EXPECT_TRUE(bar_shown(true, 1h));
  EXPECT_FLOAT_EQ(bar_left(0, 1920, 700, 0.5f), 610);
  EXPECT_FLOAT_EQ(bar_left(0, 1920, 60, 1.0f), 1800);  // a narrow bar counts as 120 points
  EXPECT_FLOAT_EQ(bar_left(10, 1920, 700, 7.0f), 1230);
  EXPECT_FLOAT_EQ(bar_left(0, 100, 700, 0.5f), 0);
}

TEST(SessionWindow, F11WithoutCtrlTogglesFullScreenAndStaysHere) {
  auto key = [](int k, int mods, bool pressed) {
    platform::InputEvent e{platform::InputKind::Key};
    e.key = k;
    e.mods = mods;
    e.pressed = pressed;
    return e;
  };
  std::vector<platform::InputEvent> events = {key(GLFW_KEY_F11, GLFW_MOD_SHIFT | GLFW_MOD_ALT, true),
                                              key(GLFW_KEY_F11, 0, false), key(GLFW_KEY_A, 0, true),
                                              key(GLFW_KEY_F11, GLFW_MOD_CONTROL, true)};
  EXPECT_TRUE(take_full_screen_keys(events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].key, GLFW_KEY_A);
  EXPECT_EQ(events[1].mods, GLFW_MOD_CONTROL);  // Ctrl+F11 goes to the host
  std::vector<platform::InputEvent> release_only = {key(GLFW_KEY_F11, 0, false)};
  EXPECT_FALSE(take_full_screen_keys(release_only));
}

TEST(SessionToolbar, Texts) {
  const SessionStats stats{29.6f, 1234.4f, 18.2f};
  EXPECT_EQ(figures_text(stats, {1920, 1080}, false, false),
            fmt::format("1920x1080   30 fps   1234 kbit/s   18 ms   {}", tr("sess.via_relay")));
  EXPECT_EQ(figures_text(stats, {1920, 1080}, true, true), "30 fps  18 ms");
  EXPECT_EQ(figures_tooltip(stats, {800, 600}, true),
            fmt::format("800x600, 1234 kbit/s, {}", tr("sess.direct")));
  const std::vector<RemoteDisplay> two = {{"N", 1920, 1080, true}, {"Zwei", 1280, 1024, false}};
  EXPECT_EQ(display_chooser_text(two, 0, false), "1. N (1920x1080)");
  EXPECT_EQ(display_chooser_text(two, 1, true), "2. Zwei");
  EXPECT_EQ(display_chooser_text(two, 2, false), tr("sess.screen"));
  const auto defaults = offered_resolutions({});
  ASSERT_EQ(defaults.size(), 6u);
  EXPECT_EQ(defaults.front(), (Resolution{1280, 720}));
  EXPECT_EQ(defaults.back(), (Resolution{3840, 2160}));
  EXPECT_EQ(offered_resolutions({{1024, 768}}), (std::vector<Resolution>{{1024, 768}}));
}

TEST(SessionToolbar, GameModeGrabsAndRemoteSupportReleasesOnce) {
  test::TempConfig config;
  setenv("QX_CONFIG", config.str().c_str(), 1);
  auto shared = make_shared_state({.relay_url = "ws://127.0.0.1:9/qx/ws"});
  set_shared_state_global(shared);
  auto queue = std::make_shared<SessionCommandQueue>();
  shared->session_commands.set(queue);
  MainApp app;
  app.shared = shared_state_global();
  SharedState& st = *app.shared;
  auto sent = [&] {
    std::vector<SessionMessage> out;
    while (auto m = queue->try_pop()) out.push_back(*m);
    return out;
  };
  input_grabbed.store(false);
  set_session_mode(app, 1);
  EXPECT_EQ(sent(), (std::vector<SessionMessage>{msg::SetMode{1}}));
  EXPECT_TRUE(input_grabbed.load());
  EXPECT_EQ(st.session_mode.load(), 1);
  EXPECT_EQ(app.notice, "Spielmodus: Maus + Tastatur werden komplett uebertragen. Rechte Strg = freigeben.");
  set_session_mode(app, 0);
  EXPECT_EQ(sent(), (std::vector<SessionMessage>{msg::SetMode{0}, msg::SpecialKey{kSpecialRelease}}));
  EXPECT_FALSE(input_grabbed.load());
  EXPECT_EQ(app.notice, "Fernwartung: scharfes Bild, absolute Maus.");
  // Not grabbed: no release.
  set_session_mode(app, 0);
  EXPECT_EQ(sent(), (std::vector<SessionMessage>{msg::SetMode{0}}));
}

}  // namespace
}  // namespace ze
