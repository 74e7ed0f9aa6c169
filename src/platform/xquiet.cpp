#include "platform/xquiet.h"

#include <mutex>
#include <set>

#include "platform/x11capture.h"

namespace ze::x11 {
namespace {

std::mutex quiet_mutex;
std::set<Display*>* quiet_displays = nullptr;  // lives as long as the process
XErrorHandler earlier_handler = nullptr;

int on_error(Display* dpy, XErrorEvent* event) {
  {
    std::lock_guard lock(quiet_mutex);
    if (quiet_displays->contains(dpy)) return 0;
  }
  return earlier_handler ? earlier_handler(dpy, event) : 0;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_threads();
    std::lock_guard lock(quiet_mutex);
    quiet_displays = new std::set<Display*>();
    earlier_handler = XSetErrorHandler(on_error);
  });
}

}  // namespace

Display* open_quiet_display(const char* name) {
  install();
  Display* dpy = XOpenDisplay(name && *name ? name : nullptr);
  if (dpy) {
    std::lock_guard lock(quiet_mutex);
    quiet_displays->insert(dpy);
  }
  return dpy;
}

void close_quiet_display(Display* dpy) {
  if (!dpy) return;
  XCloseDisplay(dpy);
  std::lock_guard lock(quiet_mutex);
  quiet_displays->erase(dpy);
}

}  // namespace ze::x11
