#pragma once
// The character a key gives on the keyboard layout the X server has now,
// so that keys travel as what the user sees on them (a German layout's
// "ä" key as "ä"), not as the US key at the same place.

namespace ze::platform {

// The character of the key with this X key code at the first shift level
// of the active layout group; 0 when it gives none (dead and function keys,
// no X display).
char32_t layout_char(int scancode);

// What the key with this X key code is on the active layout beyond its
// character: the key that reaches the third level (AltGr), or a dead key
// that waits for the next one.
struct KeyRole {
  bool level_shift = false;
  bool dead = false;
};
KeyRole key_role(int scancode);

// The character of an X keysym; 0 for keysyms without one and for control
// characters.
char32_t keysym_char(unsigned long keysym);

}  // namespace ze::platform
