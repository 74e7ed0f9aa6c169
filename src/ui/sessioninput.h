#pragma once
// What the session window received in one frame, turned into input
// messages for the host: modifier changes first, then pointer, buttons,
// wheel and keys in the order they came. Positions travel as 0..10000 over
// the drawn picture, so the host never sees this window's size or scale.

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "channel/codec.h"
#include "platform/window.h"

namespace ze {

// The five modifier keys as the host was last told about them (or as they
// are held now). `command` is the platform's shortcut key (Ctrl here),
// `mac_cmd` the Command key of another platform; neither is ever sent.
struct SentModifiers {
  bool alt = false, ctrl = false, shift = false, mac_cmd = false, command = false;
  bool operator==(const SentModifiers&) const = default;
};

// Where the picture was drawn this frame, in window points.
struct PictureRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

enum class WheelUnit : std::uint8_t { Points, Lines, Pages };

// Whole wheel steps of a vertical delta: points / 50, lines, pages x 3,
// rounded to the nearest integer with halves away from zero.
std::int32_t wheel_steps(WheelUnit unit, float dy);

// (truncate(clamp((x - x0) / w * 10000, 0, 10000)), same for y), computed in
// single precision.
msg::PointerAbs picture_position(const PictureRect& rect, float x, float y);

// The message of a key as the window reports it (a GLFW key number and the
// layout's character for it): named keys as special codes, keys that give a
// character as that character; none for every other key.
std::optional<msg::Key> session_key(int key, char32_t layout_char, bool pressed);

// What the viewer's own layout made of the keys across frames. A key typed
// with AltGr or after a dead key goes as the character the layout made of
// it (from the text the window received with it), since the host's layout
// may reach it on another key or not at all; AltGr itself never goes.
struct TypedKeys {
  bool level_shift = false;      // AltGr held
  bool dead_pending = false;     // a dead key waits for the next key
  std::map<int, char32_t> held;  // key number -> the character its press sent
};

// The frame's messages. `sent` is read and replaced by `now` unless
// `grabbed_game`; `pointer_blocked` drops pointer moves and buttons (the
// pointer is over a bar or menu drawn above the picture).
std::vector<SessionMessage> translate_session_input(SentModifiers& sent, const SentModifiers& now,
                                                    const std::vector<platform::InputEvent>& events,
                                                    const PictureRect& rect, bool grabbed_game,
                                                    bool pointer_blocked = false);
std::vector<SessionMessage> translate_session_input(SentModifiers& sent, TypedKeys& typed,
                                                    const SentModifiers& now,
                                                    const std::vector<platform::InputEvent>& events,
                                                    const PictureRect& rect, bool grabbed_game,
                                                    bool pointer_blocked = false);

// The right Ctrl key is the viewer's own: one press gives mouse and keyboard
// back to this computer, three quick ones end the session.
enum class HostKey : std::uint8_t { None, Release, EndSession };
struct HostKeyPresses {
  int count = 0;
  std::chrono::steady_clock::time_point last{};
};
inline constexpr auto kHostKeyGap = std::chrono::milliseconds(800);
// The strongest effect of the frame's right-Ctrl presses; presses more than
// kHostKeyGap apart start counting again.
HostKey host_key_presses(HostKeyPresses& presses, const std::vector<platform::InputEvent>& events,
                         std::chrono::steady_clock::time_point now);

}  // namespace ze
