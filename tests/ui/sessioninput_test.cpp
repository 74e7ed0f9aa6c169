// The session window's input as messages for the host: positions over the
// picture, buttons, wheel, keys and modifier changes, and what game mode
// with the grab leaves out.
#include "ui/sessioninput.h"

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace ze {
namespace {

using platform::InputEvent;
using platform::InputKind;
using Messages = std::vector<SessionMessage>;

InputEvent moved(double x, double y) {
  InputEvent e{InputKind::PointerMoved};
  e.x = x;
  e.y = y;
  return e;
}
InputEvent button(double x, double y, int b, bool pressed) {
  InputEvent e{InputKind::PointerButton};
  e.x = x;
  e.y = y;
  e.button = b;
  e.pressed = pressed;
  return e;
}
InputEvent key(int k, bool pressed, char32_t layout = 0, bool repeat = false) {
  InputEvent e{InputKind::Key};
  e.key = k;
  e.pressed = pressed;
  e.repeat = repeat;
  e.layout_char = layout;
  return e;
}
InputEvent wheel(double dy) {
  InputEvent e{InputKind::Wheel};
  e.y = dy;
  return e;
}

// A 1000 x 562.5 picture at (100, 50).
constexpr PictureRect kRect{100, 50, 1100, 612.5f};

Messages run(const std::vector<InputEvent>& events, bool grabbed_game = false, SentModifiers now = {},
             SentModifiers* sent_io = nullptr) {
  SentModifiers sent;
  SentModifiers& s = sent_io ? *sent_io : sent;
  return translate_session_input(s, now, events, kRect, grabbed_game);
}

TEST(SessionInput, PointerPositionsAreTenThousandthsOfThePicture) {
  struct Case {
    double x, y;
    Messages want;
  };
  const Case cases[] = {
      {100, 50, {msg::PointerAbs{0, 0}}},
      {1100, 612.5, {msg::PointerAbs{10000, 10000}}},
      {600, 331.25, {msg::PointerAbs{5000, 5000}}},
      {350, 190.625, {msg::PointerAbs{2500, 2500}}},
      {99, 300, {}},     // one point left of the picture
      {600, 613.5, {}},  // one point below it
  };
  for (const auto& c : cases) EXPECT_EQ(run({moved(c.x, c.y)}), c.want) << c.x << "," << c.y;
}

TEST(SessionInput, ButtonsGoWithTheirPositionAndOnlyOverThePicture) {
  EXPECT_EQ(run({button(600, 331.25, 0, true), button(600, 331.25, 0, false)}),
            (Messages{msg::PointerAbs{5000, 5000}, msg::MouseButton{0, true}, msg::PointerAbs{5000, 5000},
                      msg::MouseButton{0, false}}));
  // Released after leaving the picture: the release stays unsent.
  EXPECT_EQ(run({button(600, 331.25, 1, true), button(1200, 331.25, 1, false)}),
            (Messages{msg::PointerAbs{5000, 5000}, msg::MouseButton{1, true}}));
  // Back and forward are buttons 3 and 4; others are not sent.
  EXPECT_EQ(run({button(100, 50, 3, true), button(100, 50, 4, true), button(100, 50, 5, true)}),
            (Messages{msg::PointerAbs{0, 0}, msg::MouseButton{3, true}, msg::PointerAbs{0, 0},
                      msg::MouseButton{4, true}}));
  // Over a bar drawn above the picture nothing of the pointer goes.
  SentModifiers sent;
  EXPECT_TRUE(
      translate_session_input(sent, {}, {moved(600, 300), button(600, 300, 0, true)}, kRect, false, true)
          .empty());
}

TEST(SessionInput, WheelStepsRoundHalvesAwayFromZero) {
  struct Case {
    WheelUnit unit;
    float dy;
    std::int32_t steps;
  };
  const Case cases[] = {{WheelUnit::Points, 24, 0},   {WheelUnit::Points, 25, 1}, {WheelUnit::Points, 120, 2},
                        {WheelUnit::Points, -75, -2}, {WheelUnit::Pages, 1, 3},   {WheelUnit::Lines, -1, -1},
                        {WheelUnit::Lines, 0.4f, 0}};
  for (const auto& c : cases) EXPECT_EQ(wheel_steps(c.unit, c.dy), c.steps) << c.dy;
  // Lines from the window system, anywhere in the window, also in game mode.
  EXPECT_EQ(run({moved(5, 5), wheel(-2), wheel(0.2)}, true), (Messages{msg::Wheel{-2}}));
}

TEST(SessionInput, KeyTable) {
  struct Case {
    int key;
    char32_t layout;
    std::optional<msg::Key> want;
  };
  const Case cases[] = {
      {GLFW_KEY_BACKSPACE, 0, msg::Key{1, true, true}},
      {GLFW_KEY_ENTER, 0, msg::Key{2, true, true}},
      {GLFW_KEY_TAB, 0, msg::Key{3, true, true}},
      {GLFW_KEY_ESCAPE, 0, msg::Key{4, true, true}},
      {GLFW_KEY_LEFT, 0, msg::Key{5, true, true}},
      {GLFW_KEY_DOWN, 0, msg::Key{8, true, true}},
      {GLFW_KEY_DELETE, 0, msg::Key{9, true, true}},
      {GLFW_KEY_PAGE_DOWN, 0, msg::Key{13, true, true}},
      {GLFW_KEY_INSERT, 0, msg::Key{14, true, true}},
      {GLFW_KEY_SPACE, U' ', msg::Key{15, true, true}},
      {GLFW_KEY_F1, 0, msg::Key{30, true, true}},
      {GLFW_KEY_F12, 0, msg::Key{41, true, true}},
      {GLFW_KEY_F13, 0, std::nullopt},
      {GLFW_KEY_LEFT_SHIFT, 0, std::nullopt},
      {GLFW_KEY_RIGHT_CONTROL, 0, std::nullopt},
      {GLFW_KEY_LEFT_SUPER, 0, std::nullopt},
      {GLFW_KEY_KP_5, 0, std::nullopt},
      // Without a layout answer: the US character, letters lower case.
      {GLFW_KEY_Q, 0, msg::Key{'q', false, true}},
      {GLFW_KEY_7, 0, msg::Key{'7', false, true}},
      {GLFW_KEY_APOSTROPHE, 0, msg::Key{'\'', false, true}},
      {GLFW_KEY_GRAVE_ACCENT, 0, msg::Key{'`', false, true}},
      {GLFW_KEY_BACKSLASH, 0, msg::Key{'\\', false, true}},
      {GLFW_KEY_WORLD_1, 0, std::nullopt},
      // A German layout: the characters printed on the keys.
      {GLFW_KEY_APOSTROPHE, U'ä', msg::Key{0xe4, false, true}},
      {GLFW_KEY_SEMICOLON, U'ö', msg::Key{0xf6, false, true}},
      {GLFW_KEY_MINUS, U'ß', msg::Key{0xdf, false, true}},
      {GLFW_KEY_Y, U'z', msg::Key{'z', false, true}},
      {GLFW_KEY_RIGHT_BRACKET, U'+', msg::Key{'+', false, true}},
      {GLFW_KEY_WORLD_2, U'<', msg::Key{'<', false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(session_key(c.key, c.layout, true), c.want) << c.key;
  EXPECT_EQ(session_key(GLFW_KEY_A, U'a', false), (msg::Key{'a', false, false}));
}

TEST(SessionInput, ModifierChangesComeFirstAndRepeatsAreDropped) {
  SentModifiers sent;
  SentModifiers shift;
  shift.shift = true;
  EXPECT_EQ(
      run({key(GLFW_KEY_A, true, U'a'), key(GLFW_KEY_A, true, U'a', true), key(GLFW_KEY_A, false, U'a')},
          false, shift, &sent),
      (Messages{msg::Key{20, true, true}, msg::Key{'a', false, true}, msg::Key{'a', false, false}}));
  EXPECT_EQ(sent, shift);
  // Released later: one change; a frame without change sends nothing.
  EXPECT_EQ(run({}, false, {}, &sent), (Messages{msg::Key{20, true, false}}));
  EXPECT_TRUE(run({}, false, {}, &sent).empty());
  // Shift, Ctrl, Alt in this order; the shortcut key and Command never go.
  SentModifiers all{true, true, true, true, true};
  EXPECT_EQ(run({key(GLFW_KEY_F11, true)}, false, all, &sent),
            (Messages{msg::Key{20, true, true}, msg::Key{21, true, true}, msg::Key{22, true, true},
                      msg::Key{40, true, true}}));
}

TEST(SessionInput, GameModeWithTheGrabSendsButtonsWithoutPositionAndNoKeys) {
  SentModifiers sent;
  SentModifiers ctrl;
  ctrl.ctrl = true;
  EXPECT_EQ(run({moved(600, 300), button(2000, 2000, 0, true), key(GLFW_KEY_W, true, U'w'), wheel(1)}, true,
                ctrl, &sent),
            (Messages{msg::MouseButton{0, true}, msg::Wheel{1}}));
  // The modifier state stays unsent and goes with the first frame after.
  EXPECT_EQ(sent, SentModifiers{});
  EXPECT_EQ(run({}, false, ctrl, &sent), (Messages{msg::Key{21, true, true}}));
}

InputEvent text(char32_t c) {
  InputEvent e{InputKind::Text};
  e.codepoint = c;
  return e;
}
InputEvent role_key(int k, bool pressed, bool level_shift, bool dead) {
  InputEvent e = key(k, pressed);
  e.level_shift = level_shift;
  e.dead = dead;
  return e;
}

// A German layout on the viewer: AltGr and dead keys go as the character the
// layout made, across frames; AltGr is no Alt for the host.
TEST(SessionInput, AltGrAndDeadKeysGoAsTheCharacterMade) {
  SentModifiers sent;
  TypedKeys typed;
  SentModifiers alt;
  alt.alt = true;  // the window counts AltGr as Alt
  const auto frame = [&](std::vector<InputEvent> events, SentModifiers now) {
    return translate_session_input(sent, typed, now, events, kRect, false);
  };
  const InputEvent altgr_down = role_key(GLFW_KEY_RIGHT_ALT, true, true, false);
  EXPECT_EQ(frame({altgr_down, key(GLFW_KEY_Q, true, U'q'), text(U'@')}, alt),
            (Messages{msg::Key{'@', false, true}}));
  // AltGr let go before the key: the key's release still names "@".
  EXPECT_EQ(frame({role_key(GLFW_KEY_RIGHT_ALT, false, true, false)}, {}), Messages{});
  EXPECT_EQ(frame({key(GLFW_KEY_Q, false, U'q')}, {}), (Messages{msg::Key{'@', false, false}}));
  // Without AltGr the key is its plain self again.
  EXPECT_EQ(frame({key(GLFW_KEY_Q, true, U'q'), text(U'q')}, {}), (Messages{msg::Key{'q', false, true}}));
  EXPECT_EQ(frame({key(GLFW_KEY_Q, false, U'q')}, {}), (Messages{msg::Key{'q', false, false}}));
  // AltGr+E gives the euro sign, far beyond ASCII.
  EXPECT_EQ(
      frame({altgr_down, key(GLFW_KEY_E, true, U'e'), text(U'\u20ac'), key(GLFW_KEY_E, false, U'e')}, alt),
      (Messages{msg::Key{0x20ac, false, true}, msg::Key{0x20ac, false, false}}));
  EXPECT_EQ(frame({role_key(GLFW_KEY_RIGHT_ALT, false, true, false)}, {}), Messages{});
  EXPECT_EQ(sent, SentModifiers{});
  // A dead key sends nothing itself; the next key goes as the composed text.
  EXPECT_EQ(frame({role_key(GLFW_KEY_GRAVE_ACCENT, true, false, true),
                   role_key(GLFW_KEY_GRAVE_ACCENT, false, false, true)},
                  {}),
            Messages{});
  EXPECT_EQ(frame({key(GLFW_KEY_E, true, U'e'), text(U'\u00ea'), key(GLFW_KEY_E, false, U'e')}, {}),
            (Messages{msg::Key{0xea, false, true}, msg::Key{0xea, false, false}}));
  // A key without text after AltGr falls back to the key itself.
  EXPECT_EQ(frame({altgr_down, key(GLFW_KEY_F2, true), key(GLFW_KEY_F2, false)}, alt),
            (Messages{msg::Key{31, true, true}, msg::Key{31, true, false}}));
}

TEST(SessionInput, RightCtrlReleasesOnceAndEndsTheSessionOnTheThirdQuickPress) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const InputEvent press = key(GLFW_KEY_RIGHT_CONTROL, true), release = key(GLFW_KEY_RIGHT_CONTROL, false);
  struct Case {
    const char* name;
    std::vector<int> press_ms;  // one frame per press
    std::vector<HostKey> want;
  };
  const Case cases[] = {
      {"one", {0}, {HostKey::Release}},
      {"three_quick", {0, 300, 600}, {HostKey::Release, HostKey::Release, HostKey::EndSession}},
      {"slow_third_starts_over",
       {0, 300, 1200, 1500},
       {HostKey::Release, HostKey::Release, HostKey::Release, HostKey::Release}},
      {"counting_starts_over_after_an_end",
       {0, 100, 200, 300},
       {HostKey::Release, HostKey::Release, HostKey::EndSession, HostKey::Release}},
  };
  for (const Case& c : cases) {
    HostKeyPresses presses;
    std::vector<HostKey> got;
    for (int ms : c.press_ms)
      got.push_back(host_key_presses(presses, {press, release}, t0 + milliseconds(ms)));
    EXPECT_EQ(got, c.want) << c.name;
  }
  HostKeyPresses presses;
  // Other keys, releases and repeats are no presses.
  EXPECT_EQ(host_key_presses(
                presses,
                {key(GLFW_KEY_LEFT_CONTROL, true), release, key(GLFW_KEY_RIGHT_CONTROL, true, 0, true)}, t0),
            HostKey::None);
  // Three in one frame end the session at once.
  EXPECT_EQ(host_key_presses(presses, {press, release, press, release, press}, t0), HostKey::EndSession);
}

TEST(SessionInput, APictureWithoutAreaTakesNoPointer) {
  SentModifiers sent;
  const PictureRect flat{10, 10, 10.5f, 500};
  EXPECT_TRUE(
      translate_session_input(sent, {}, {moved(10, 20), button(10, 20, 0, true)}, flat, false).empty());
}

}  // namespace
}  // namespace ze
