#pragma once
// Posting pointer and keyboard input into the X display through the XTEST
// extension. The host's input thread talks to the small InputInjector
// interface, so its translation tables can be tested against a fake.

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace ze {

enum class PointerButton : std::uint8_t { Left, Right, Middle, Back, Forward };

// Keys that are posted by name rather than by the character they produce.
enum class NamedKey : std::uint8_t {
  Backspace,
  Return,
  Tab,
  Escape,
  Left,
  Right,
  Up,
  Down,
  Delete,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Space,
  Shift,
  Control,
  Alt,
  Super,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
};

// Each call posts its events at once. Failures come back as values; the
// caller may ignore them.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual Status move_to(std::int32_t x, std::int32_t y) = 0;
  virtual Status move_by(std::int32_t dx, std::int32_t dy) = 0;
  virtual Status button(PointerButton button, bool pressed) = 0;
  // Positive lines scroll up, negative ones down.
  virtual Status wheel(std::int32_t lines) = 0;
  virtual Status named_key(NamedKey key, bool pressed) = 0;
  // The key that produces the character on the current layout; a character
  // the layout lacks is put on a spare key for as long as it is needed.
  virtual Status char_key(char32_t ch, bool pressed) = 0;
  // Called when nothing else is to do; gives back spare keys no longer held.
  virtual void idle() {}
};

// True when the display offers XTEST, i.e. input can be posted at all.
bool input_injection_available(const std::string& display_name = {});

// An injector on its own connection to the display (empty name: $DISPLAY).
// Destroying it releases every key and button it pressed and restores the
// spare keys it mapped.
Result<std::unique_ptr<InputInjector>> open_xtest_injector(const std::string& display_name = {});

// X keysym of a named key; exposed for tests.
unsigned long named_key_keysym(NamedKey key);

// X keysym of a Unicode character (Latin-1 directly, others in the 0x01000000 plane).
unsigned long char_keysym(char32_t ch);

}  // namespace ze
