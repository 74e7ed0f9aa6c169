// Remote input end to end: the stand-in relay, `z-elmora --headless` on a
// private 1920x1080 X server, and a viewer in this test that runs the
// handshake and sends sealed input records. What arrives is read back from
// the X server: pointer position, key presses in a window, held keys and
// buttons.

#include <gtest/gtest.h>

#include "support/relay_viewer.h"
#include "support/x11_keylog.h"
// Last: Xlib's macros clash with the names above.
#include <X11/keysym.h>
#undef Status

namespace ze::test {
namespace {

using namespace std::chrono_literals;

class InputEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    probe_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(probe_, nullptr);
  }
  void TearDown() override {
    viewer_.drop();
    if (probe_) XCloseDisplay(probe_);
  }

  void connect() { viewer_.connect(xvfb_.display(), config_); }
  void send(const SessionMessage& m) { viewer_.send(m); }

  unsigned buttons() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(probe_, DefaultRootWindow(probe_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask);
  }
  bool key_down(KeySym sym) {
    KeyCode code = XKeysymToKeycode(probe_, sym);
    char keys[32];
    XQueryKeymap(probe_, keys);
    return code != 0 && (keys[code / 8] & (1 << (code % 8)));
  }
  std::string mouse_location() {
    Child where({"/usr/bin/xdotool", "getmouselocation"}, {{"DISPLAY", xvfb_.display()}});
    where.wait_exit(5s);
    return where.output();
  }

  Xvfb xvfb_{"1920x1080x24"};
  Display* probe_ = nullptr;
  TempConfig config_;
  RelayViewer viewer_;
};

TEST_F(InputEndToEnd, PointerAndKeysReachTheHostsDesktop) {
  KeyLogWindow window(xvfb_.display());
  ASSERT_NO_FATAL_FAILURE(connect());
  send(msg::PointerAbs{5000, 5000});
  EXPECT_TRUE(wait_until([&] { return mouse_location().starts_with("x:960 y:540 "); }, 10s, 100ms))
      << mouse_location() << viewer_.host_output();

  auto tap = [&](std::uint32_t code, bool special) {
    send(msg::Key{code, special, true});
    send(msg::Key{code, special, false});
  };
  tap(0xE4, false);                // ä
  tap(0xDF, false);                // ß
  send(msg::Key{20, true, true});  // Shift
  tap('a', false);
  send(msg::Key{20, true, false});
  tap(34, true);  // F5
  const std::vector<KeySym> want = {XK_adiaeresis, XK_ssharp, XK_Shift_L, XK_A, XK_F5};
  EXPECT_EQ(window.presses(want.size()), want) << viewer_.host_output();
}

TEST_F(InputEndToEnd, NothingStaysHeldAfterReleaseOrWhenTheViewerDrops) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send(msg::Key{20, true, true});
  send(msg::MouseButton{0, true});
  ASSERT_TRUE(wait_until([&] { return key_down(XK_Shift_L) && buttons() == Button1Mask; }, 10s))
      << viewer_.host_output();
  send(msg::SpecialKey{6});
  EXPECT_TRUE(wait_until([&] { return !key_down(XK_Shift_L) && buttons() == 0; }, 10s))
      << viewer_.host_output();

  send(msg::Key{21, true, true});
  send(msg::MouseButton{1, true});
  ASSERT_TRUE(wait_until([&] { return key_down(XK_Control_L) && buttons() == Button3Mask; }, 10s))
      << viewer_.host_output();
  viewer_.drop();  // the viewer's connection drops
  EXPECT_TRUE(wait_until([&] { return !key_down(XK_Control_L) && buttons() == 0; }, 15s))
      << viewer_.host_output();
}

}  // namespace
}  // namespace ze::test
