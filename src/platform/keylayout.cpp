#include "platform/keylayout.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/XKBlib.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>

namespace ze::platform {

char32_t keysym_char(unsigned long keysym) {
  const std::uint32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  return static_cast<char32_t>(c);
}

char32_t layout_char(int scancode) {
  if (scancode < 8 || scancode > 255) return 0;
  Display* dpy = glfwGetX11Display();
  if (!dpy) return 0;
  XkbStateRec state{};
  const unsigned group = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  const auto code = static_cast<KeyCode>(scancode);
  KeySym sym = XkbKeycodeToKeysym(dpy, code, static_cast<int>(group), 0);
  if (sym == NoSymbol && group != 0) sym = XkbKeycodeToKeysym(dpy, code, 0, 0);
  return sym == NoSymbol ? 0 : keysym_char(sym);
}

}  // namespace ze::platform
