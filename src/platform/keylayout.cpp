#include "platform/keylayout.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>

namespace ze::platform {

char32_t keysym_char(unsigned long keysym) {
  const std::uint32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  return static_cast<char32_t>(c);
}

namespace {

// The key's symbol at the first level of the active group.
KeySym first_level_symbol(int scancode) {
  if (scancode < 8 || scancode > 255) return NoSymbol;
  Display* dpy = glfwGetX11Display();
  if (!dpy) return NoSymbol;
  XkbStateRec state{};
  const unsigned group = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  const auto code = static_cast<KeyCode>(scancode);
  KeySym sym = XkbKeycodeToKeysym(dpy, code, static_cast<int>(group), 0);
  if (sym == NoSymbol && group != 0) sym = XkbKeycodeToKeysym(dpy, code, 0, 0);
  return sym;
}

}  // namespace

char32_t layout_char(int scancode) {
  const KeySym sym = first_level_symbol(scancode);
  return sym == NoSymbol ? 0 : keysym_char(sym);
}

KeyRole key_role(int scancode) {
  const KeySym sym = first_level_symbol(scancode);
  KeyRole role;
  role.level_shift = sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch || sym == XK_ISO_Level3_Latch;
  role.dead = sym >= XK_dead_grave && sym <= XK_dead_greek;
  return role;
}

}  // namespace ze::platform
