// Paints the root window of an X server: Xlib stays out of the test files,
// whose names its macros would clash with.

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

namespace ze::test {

bool fill_root(const std::string& display, int x, int y, int w, int h, std::uint32_t rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  ::Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, root, gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace ze::test
