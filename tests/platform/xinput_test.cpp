// XTEST injection into a private Xvfb: pointer, buttons, keys by name and by
// character (including characters the layout lacks), and the clean-up that
// leaves no key or button held and no borrowed key mapped.

#include "platform/xinput.h"

#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, Status) clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/x11_keylog.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

struct PointerState {
  int x = 0, y = 0;
  unsigned mask = 0;
};

PointerState query_pointer(Display* d) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry, mask};
}

bool key_down(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  char keys[32];
  XQueryKeymap(d, keys);
  return code != 0 && (keys[code / 8] & (1 << (code % 8)));
}

class XInputTest : public ::testing::Test {
 protected:
  test::Xvfb xvfb_{"1920x1080x24"};
  x11::DisplayPtr probe_ = x11::open_display(xvfb_.display());

  std::unique_ptr<InputInjector> open() {
    auto injector = open_xtest_injector(xvfb_.display());
    EXPECT_TRUE(injector.has_value()) << injector.error();
    return injector ? std::move(*injector) : nullptr;
  }
};

TEST_F(XInputTest, PointerMovesAbsoluteAndRelative) {
  ASSERT_TRUE(input_injection_available(xvfb_.display()));
  auto injector = open();
  ASSERT_TRUE(injector);
  ASSERT_TRUE(injector->move_to(960, 540));
  auto p = query_pointer(probe_.get());
  EXPECT_EQ(p.x, 960);
  EXPECT_EQ(p.y, 540);
  ASSERT_TRUE(injector->move_by(300, -40));
  p = query_pointer(probe_.get());
  EXPECT_EQ(p.x, 1260);
  EXPECT_EQ(p.y, 500);
}

TEST_F(XInputTest, ButtonsAreHeldUntilReleasedOrInjectorGone) {
  auto injector = open();
  ASSERT_TRUE(injector);
  struct Case {
    PointerButton button;
    unsigned mask;
  };
  for (auto c : {Case{PointerButton::Left, Button1Mask}, Case{PointerButton::Middle, Button2Mask},
                 Case{PointerButton::Right, Button3Mask}}) {
    ASSERT_TRUE(injector->button(c.button, true));
    EXPECT_TRUE(query_pointer(probe_.get()).mask & c.mask);
    ASSERT_TRUE(injector->button(c.button, false));
    EXPECT_FALSE(query_pointer(probe_.get()).mask & c.mask);
  }
  ASSERT_TRUE(injector->button(PointerButton::Left, true));
  ASSERT_TRUE(injector->named_key(NamedKey::Shift, true));
  EXPECT_TRUE(query_pointer(probe_.get()).mask & Button1Mask);
  EXPECT_TRUE(key_down(probe_.get(), XK_Shift_L));
  injector.reset();
  EXPECT_FALSE(query_pointer(probe_.get()).mask & Button1Mask);
  EXPECT_FALSE(key_down(probe_.get(), XK_Shift_L));
}

TEST_F(XInputTest, KeysByNameAndCharacterReachAWindow) {
  test::KeyLogWindow window(xvfb_.display());
  auto injector = open();
  ASSERT_TRUE(injector);
  auto tap_char = [&](char32_t ch) {
    EXPECT_TRUE(injector->char_key(ch, true));
    EXPECT_TRUE(injector->char_key(ch, false));
  };
  tap_char(U'ä');
  tap_char(U'ß');
  tap_char(U'€');  // outside Latin-1
  ASSERT_TRUE(injector->named_key(NamedKey::Shift, true));
  tap_char(U'a');
  ASSERT_TRUE(injector->named_key(NamedKey::Shift, false));
  ASSERT_TRUE(injector->named_key(NamedKey::F5, true));
  ASSERT_TRUE(injector->named_key(NamedKey::F5, false));
  tap_char(U'+');  // on the second level of a US layout: must not come out as '='

  std::vector<KeySym> want = {XK_adiaeresis, XK_ssharp, 0x010020AC, XK_Shift_L, XK_A, XK_F5, XK_plus};
  EXPECT_EQ(window.presses(want.size()), want);

  // The borrowed keys are given back once the injector is gone.
  injector.reset();
  XSync(probe_.get(), False);
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(probe_.get(), &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(probe_.get(), min_code, max_code - min_code + 1, &per_code);
  int found = 0;
  for (int i = 0; i < (max_code - min_code + 1) * per_code; ++i)
    if (map[i] == XK_adiaeresis || map[i] == XK_ssharp || map[i] == 0x010020AC) ++found;
  XFree(map);
  EXPECT_EQ(found, 0);
}

TEST_F(XInputTest, NamedKeyMissingFromTheLayoutGoesOnASpareKey) {
  // A layout without F5.
  KeyCode f5 = XKeysymToKeycode(probe_.get(), XK_F5);
  ASSERT_NE(f5, 0);
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(probe_.get(), f5, 1, &none, 1);
  XSync(probe_.get(), False);

  test::KeyLogWindow window(xvfb_.display());
  auto injector = open();
  ASSERT_TRUE(injector);
  ASSERT_TRUE(injector->named_key(NamedKey::F5, true));
  ASSERT_TRUE(injector->named_key(NamedKey::F5, false));
  EXPECT_EQ(window.presses(1), std::vector<KeySym>{XK_F5});
}

TEST_F(XInputTest, UnusableCharactersFailWithoutPostingAnything) {
  auto injector = open();
  ASSERT_TRUE(injector);
  for (char32_t ch : {char32_t{0xD800}, char32_t{0x110000}, char32_t{0x01}, char32_t{0x85}})
    EXPECT_FALSE(injector->char_key(ch, true)) << static_cast<unsigned>(ch);
  // A release of a key never pressed is harmless.
  EXPECT_TRUE(injector->char_key(U'ö', false));
}

TEST(XInputOpen, NoDisplayOrNoXtestMeansNoInjector) {
  EXPECT_FALSE(open_xtest_injector(":9999").has_value());
  EXPECT_FALSE(input_injection_available(":9999"));

  test::Xvfb server("640x480x24", {"-extension", "XTEST"});
  const std::string display = server.display();
  EXPECT_FALSE(input_injection_available(display));
  auto injector = open_xtest_injector(display);
  ASSERT_FALSE(injector.has_value());
  EXPECT_NE(injector.error().find("XTEST"), std::string::npos);
}

}  // namespace
}  // namespace ze

namespace ze {
namespace {

TEST(XInputServerGone, InjectorOutlivesItsServer) {
  auto xvfb = std::make_unique<test::Xvfb>("640x480x24");
  auto injector = open_xtest_injector(xvfb->display());
  ASSERT_TRUE(injector.has_value());
  ASSERT_TRUE((*injector)->named_key(NamedKey::Shift, true));
  xvfb.reset();
  (void)(*injector)->move_to(1, 1);
  (void)(*injector)->char_key(U'ä', true);
  injector->reset();  // releasing and unmapping on a dead connection must not end the process
  SUCCEED();
}

}  // namespace
}  // namespace ze
