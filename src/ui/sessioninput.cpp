#include "ui/sessioninput.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ze {
namespace {

// Special codes of the keys that travel by name.
struct NamedKeyCode {
  int key;
  std::uint32_t code;
};
constexpr NamedKeyCode kNamedKeys[] = {
    {GLFW_KEY_BACKSPACE, 1}, {GLFW_KEY_ENTER, 2},      {GLFW_KEY_KP_ENTER, 2}, {GLFW_KEY_TAB, 3},
    {GLFW_KEY_ESCAPE, 4},    {GLFW_KEY_LEFT, 5},       {GLFW_KEY_RIGHT, 6},    {GLFW_KEY_UP, 7},
    {GLFW_KEY_DOWN, 8},      {GLFW_KEY_DELETE, 9},     {GLFW_KEY_HOME, 10},    {GLFW_KEY_END, 11},
    {GLFW_KEY_PAGE_UP, 12},  {GLFW_KEY_PAGE_DOWN, 13}, {GLFW_KEY_INSERT, 14},  {GLFW_KEY_SPACE, 15},
};
constexpr std::uint32_t kShift = 20, kCtrl = 21, kAlt = 22;

// Keys that may give a character: letters, digits and the punctuation keys
// of the main block, and the two keys a US keyboard lacks.
bool character_key(int key) {
  return (key >= GLFW_KEY_APOSTROPHE && key <= GLFW_KEY_GRAVE_ACCENT) || key == GLFW_KEY_WORLD_1 ||
         key == GLFW_KEY_WORLD_2;
}

// The US character of a key when the layout gives none.
char32_t us_char(int key) {
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) return U'a' + static_cast<char32_t>(key - GLFW_KEY_A);
  if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) return U'0' + static_cast<char32_t>(key - GLFW_KEY_0);
  switch (key) {
    case GLFW_KEY_APOSTROPHE:
      return U'\'';
    case GLFW_KEY_COMMA:
      return U',';
    case GLFW_KEY_MINUS:
      return U'-';
    case GLFW_KEY_PERIOD:
      return U'.';
    case GLFW_KEY_SLASH:
      return U'/';
    case GLFW_KEY_SEMICOLON:
      return U';';
    case GLFW_KEY_EQUAL:
      return U'=';
    case GLFW_KEY_LEFT_BRACKET:
      return U'[';
    case GLFW_KEY_BACKSLASH:
      return U'\\';
    case GLFW_KEY_RIGHT_BRACKET:
      return U']';
    case GLFW_KEY_GRAVE_ACCENT:
      return U'`';
    default:
      return 0;
  }
}

bool inside(const PictureRect& r, double x, double y) {
  return x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1;
}

bool presses_level_shift(const std::vector<platform::InputEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const platform::InputEvent& e) {
    return e.kind == platform::InputKind::Key && e.level_shift && e.pressed;
  });
}

// The text the window received for the key press at `at`: the next text
// event before any other key.
std::optional<char32_t> text_of_press(const std::vector<platform::InputEvent>& events, std::size_t at) {
  for (std::size_t i = at + 1; i < events.size(); ++i) {
    if (events[i].kind == platform::InputKind::Key) return std::nullopt;
    if (events[i].kind == platform::InputKind::Text && events[i].codepoint >= 0x20 &&
        events[i].codepoint != 0x7f)
      return static_cast<char32_t>(events[i].codepoint);
  }
  return std::nullopt;
}

// AltGr and dead keys; true when the key is dealt with here.
bool typed_key(TypedKeys& typed, const std::vector<platform::InputEvent>& events, std::size_t at,
               std::vector<SessionMessage>& out) {
  const platform::InputEvent& e = events[at];
  if (e.level_shift) {
    typed.level_shift = e.pressed;
    return true;
  }
  if (e.dead) {
    if (e.pressed) typed.dead_pending = true;
    return true;
  }
  if (!e.pressed) {
    const auto held = typed.held.find(e.key);
    if (held == typed.held.end()) return false;
    out.emplace_back(msg::Key{static_cast<std::uint32_t>(held->second), false, false});
    typed.held.erase(held);
    return true;
  }
  if (!character_key(e.key) && e.key != GLFW_KEY_SPACE) return false;
  const bool made = typed.level_shift || std::exchange(typed.dead_pending, false);
  if (!made) return false;
  const auto text = text_of_press(events, at);
  if (!text) return false;
  typed.held[e.key] = *text;
  out.emplace_back(msg::Key{static_cast<std::uint32_t>(*text), false, true});
  return true;
}

void modifier_changes(SentModifiers& sent, const SentModifiers& now, std::vector<SessionMessage>& out) {
  if (now.shift != sent.shift) out.emplace_back(msg::Key{kShift, true, now.shift});
  if (now.ctrl != sent.ctrl) out.emplace_back(msg::Key{kCtrl, true, now.ctrl});
  if (now.alt != sent.alt) out.emplace_back(msg::Key{kAlt, true, now.alt});
  sent = now;
}

}  // namespace

std::int32_t wheel_steps(WheelUnit unit, float dy) {
  const float scaled = unit == WheelUnit::Points ? dy / 50 : unit == WheelUnit::Pages ? dy * 3 : dy;
  return static_cast<std::int32_t>(std::round(scaled));
}

msg::PointerAbs picture_position(const PictureRect& rect, float x, float y) {
  const float w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
  const float fx = std::clamp((x - rect.x0) / w * 10000.0f, 0.0f, 10000.0f);
  const float fy = std::clamp((y - rect.y0) / h * 10000.0f, 0.0f, 10000.0f);
  return msg::PointerAbs{static_cast<std::int32_t>(fx), static_cast<std::int32_t>(fy)};
}

std::optional<msg::Key> session_key(int key, char32_t layout_char, bool pressed) {
  for (const auto& named : kNamedKeys)
    if (named.key == key) return msg::Key{named.code, true, pressed};
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F12)
    return msg::Key{static_cast<std::uint32_t>(30 + key - GLFW_KEY_F1), true, pressed};
  if (!character_key(key)) return std::nullopt;
  const char32_t c = layout_char ? layout_char : us_char(key);
  if (!c) return std::nullopt;
  return msg::Key{static_cast<std::uint32_t>(c), false, pressed};
}

std::vector<SessionMessage> translate_session_input(SentModifiers& sent, const SentModifiers& now,
                                                    const std::vector<platform::InputEvent>& events,
                                                    const PictureRect& rect, bool grabbed_game,
                                                    bool pointer_blocked) {
  TypedKeys typed;
  return translate_session_input(sent, typed, now, events, rect, grabbed_game, pointer_blocked);
}

std::vector<SessionMessage> translate_session_input(SentModifiers& sent, TypedKeys& typed,
                                                    const SentModifiers& now,
                                                    const std::vector<platform::InputEvent>& events,
                                                    const PictureRect& rect, bool grabbed_game,
                                                    bool pointer_blocked) {
  std::vector<SessionMessage> out;
  // AltGr counts as Alt in the window's modifiers, yet is no Alt for the host.
  SentModifiers held = now;
  if (typed.level_shift || presses_level_shift(events)) held.alt = false;
  if (!grabbed_game) modifier_changes(sent, held, out);
  const bool has_area = rect.x1 - rect.x0 >= 1 && rect.y1 - rect.y0 >= 1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const platform::InputEvent& e = events[i];
    switch (e.kind) {
      case platform::InputKind::PointerMoved:
        if (grabbed_game || pointer_blocked || !has_area || !inside(rect, e.x, e.y)) break;
        out.emplace_back(picture_position(rect, static_cast<float>(e.x), static_cast<float>(e.y)));
        break;
      case platform::InputKind::PointerButton: {
        if (e.button < 0 || e.button > 4) break;
        const msg::MouseButton button{static_cast<std::uint8_t>(e.button), e.pressed};
        if (grabbed_game) {
          out.emplace_back(button);
        } else if (!pointer_blocked && has_area && inside(rect, e.x, e.y)) {
          out.emplace_back(picture_position(rect, static_cast<float>(e.x), static_cast<float>(e.y)));
          out.emplace_back(button);
        }
        break;
      }
      case platform::InputKind::Wheel:
        // The window system reports the wheel in lines.
        if (const auto steps = wheel_steps(WheelUnit::Lines, static_cast<float>(e.y)); steps != 0)
          out.emplace_back(msg::Wheel{steps});
        break;
      case platform::InputKind::Key:
        if (grabbed_game || e.repeat) break;
        if (typed_key(typed, events, i, out)) break;
        if (auto key = session_key(e.key, e.layout_char, e.pressed)) out.emplace_back(*key);
        break;
      default:
        break;
    }
  }
  return out;
}

HostKey host_key_presses(HostKeyPresses& presses, const std::vector<platform::InputEvent>& events,
                         std::chrono::steady_clock::time_point now) {
  HostKey effect = HostKey::None;
  for (const platform::InputEvent& e : events) {
    if (e.kind != platform::InputKind::Key || e.key != GLFW_KEY_RIGHT_CONTROL || !e.pressed || e.repeat)
      continue;
    if (presses.count == 0 || now - presses.last > kHostKeyGap) presses.count = 0;
    presses.last = now;
    if (++presses.count >= 3) {
      presses.count = 0;
      return HostKey::EndSession;
    }
    effect = HostKey::Release;
  }
  return effect;
}

}  // namespace ze
