#pragma once
// A small focused X window that records the key symbols of the key presses
// it receives, for tests that inject keys. Header-only: tests that use it
// link X11 and ze_platform_x11 themselves. Include it after gtest (Xlib's
// macros clash with it).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/xquiet.h"
#include "support/support.h"

namespace ze::test {

class KeyLogWindow {
 public:
  explicit KeyLogWindow(const std::string& display) : dpy_(x11::open_display(display)) {
    Display* d = dpy_.get();
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d, win_, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, win_);
    XEvent ev;
    do XNextEvent(d, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(d, win_, RevertToParent, CurrentTime);
    XSync(d, False);
  }

  // Key presses received so far, waiting until `count` arrived or 5 s passed.
  std::vector<KeySym> presses(std::size_t count) {
    Display* d = dpy_.get();
    wait_until(
        [&] {
          while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
            if (ev.type != KeyPress) continue;
            char text[16];
            KeySym sym = NoSymbol;
            XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
            if (sym == NoSymbol) sym = server_keysym(d, ev.xkey.keycode);
            presses_.push_back(sym);
          }
          return presses_.size() >= count;
        },
        std::chrono::seconds(5));
    return presses_;
  }

 private:
  // The key's first symbol as the server maps it now. A key an injector
  // borrowed and mapped just before its press can be missing from this
  // client's cached map when a loaded machine reads the press late.
  static KeySym server_keysym(Display* d, unsigned keycode) {
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(keycode), 1, &per_code);
    if (!syms) return NoSymbol;
    const KeySym first = per_code > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return first;
  }

  x11::DisplayPtr dpy_;
  Window win_ = 0;
  std::vector<KeySym> presses_;
};

}  // namespace ze::test
