// The host's input thread posting real input into a private Xvfb through
// XTEST: the pointer lands where the viewer's fraction says, keys by name
// and by character reach a window, and nothing stays held when the viewer
// lets go or the session ends.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/input.h"
#include "support/input_fakes.h"
#include "support/support.h"
#include "support/x11_keylog.h"
// After the project's headers: Xlib's Status macro would hide ze::Status.
#include <X11/keysym.h>

namespace ze {
namespace {

using namespace std::chrono_literals;

struct PointerState {
  int x = 0, y = 0;
  unsigned mask = 0;
};

class InputOnXvfb : public ::testing::Test {
 protected:
  test::Xvfb xvfb_{"1920x1080x24"};
  Display* probe_ = XOpenDisplay(xvfb_.display().c_str());
  InputThreadArgs args_;
  std::thread thread_;

  void SetUp() override {
    args_ = test::make_input_args();
    auto injector = open_xtest_injector(xvfb_.display());
    ASSERT_TRUE(injector.has_value()) << injector.error();
    thread_ = std::thread([this, injector = std::move(*injector)]() mutable {
      run_input_thread(args_, std::move(injector), ClipboardWatch{});
    });
  }
  void TearDown() override {
    args_.stop->store(true);
    if (thread_.joinable()) thread_.join();
    XCloseDisplay(probe_);
  }
  void send(SessionMessage m) { args_.input->push(std::move(m)); }

  PointerState pointer() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(probe_, DefaultRootWindow(probe_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask};
  }
  bool key_down(KeySym sym) {
    KeyCode code = XKeysymToKeycode(probe_, sym);
    char keys[32];
    XQueryKeymap(probe_, keys);
    return code != 0 && (keys[code / 8] & (1 << (code % 8)));
  }
  bool held(KeySym key, unsigned button_mask) { return key_down(key) && (pointer().mask & button_mask); }
  bool free(KeySym key, unsigned button_mask) { return !key_down(key) && !(pointer().mask & button_mask); }
};

TEST_F(InputOnXvfb, PointerLandsOnTheFractionOfTheDisplay) {
  send(msg::PointerAbs{5000, 5000});
  ASSERT_TRUE(test::wait_until([&] { return pointer().x == 960 && pointer().y == 540; }, 3s));
  test::Child where({"/usr/bin/xdotool", "getmouselocation"}, {{"DISPLAY", xvfb_.display()}});
  where.wait_exit(5s);
  EXPECT_NE(where.output().find("x:960 y:540"), std::string::npos) << where.output();

  // The right half of a display that starts at x 960.
  args_.display->set({960, 0, 960, 1080});
  send(msg::PointerAbs{2500, 10000});
  EXPECT_TRUE(test::wait_until([&] { return pointer().x == 1200 && pointer().y == 1079; }, 3s))
      << "the bottom edge point lies outside the screen and is clipped by the server";
}

TEST_F(InputOnXvfb, KeysWithUmlautsShiftAndFunctionKeysReachAWindow) {
  test::KeyLogWindow window(xvfb_.display());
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
  tap('1', false);
  const std::vector<KeySym> want = {XK_adiaeresis, XK_ssharp, XK_Shift_L, XK_A, XK_F5, XK_1};
  EXPECT_EQ(window.presses(want.size()), want);
}

TEST_F(InputOnXvfb, ReleaseCommandFreesHeldKeysAndButtons) {
  send(msg::Key{20, true, true});
  send(msg::MouseButton{0, true});
  ASSERT_TRUE(test::wait_until([&] { return held(XK_Shift_L, Button1Mask); }, 3s));
  send(msg::SpecialKey{6});
  EXPECT_TRUE(test::wait_until([&] { return free(XK_Shift_L, Button1Mask); }, 3s));
}

TEST_F(InputOnXvfb, ViewerGoneFreesHeldKeysAndButtons) {
  send(msg::Key{21, true, true});   // Control
  send(msg::MouseButton{1, true});  // right
  ASSERT_TRUE(test::wait_until([&] { return held(XK_Control_L, Button3Mask); }, 3s));
  args_.input->close();  // the relay loop let go of the session
  thread_.join();
  EXPECT_TRUE(free(XK_Control_L, Button3Mask));
}

}  // namespace
}  // namespace ze
