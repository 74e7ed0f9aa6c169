#include "platform/xquiet.h"

#include <mutex>
#include <set>

#include "platform/x11capture.h"

namespace ze::x11 {
namespace {

std::mutex quiet_mutex;
std::set<Display*>* quiet_displays = nullptr;  // lives as long as the process
XErrorHandler earlier_handler = nullptr;
XIOErrorHandler earlier_io_handler = nullptr;

bool is_quiet(Display* dpy) {
  std::lock_guard lock(quiet_mutex);
  return quiet_displays->contains(dpy);
}

int on_error(Display* dpy, XErrorEvent* event) {
  if (is_quiet(dpy)) return 0;
  return earlier_handler ? earlier_handler(dpy, event) : 0;
}

// A server that goes away breaks our connection, not the process: every
// later call on it fails and its users notice the hang-up on its socket.
int on_io_error(Display* dpy) {
  if (is_quiet(dpy)) return 0;
  return earlier_io_handler ? earlier_io_handler(dpy) : 0;
}

void keep_running(Display*, void*) {}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_threads();
    std::lock_guard lock(quiet_mutex);
    quiet_displays = new std::set<Display*>();
    earlier_handler = XSetErrorHandler(on_error);
    earlier_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

Display* open_quiet_display(const char* name) {
  install();
  Display* dpy = XOpenDisplay(name && *name ? name : nullptr);
  if (!dpy) return nullptr;
  {
    std::lock_guard lock(quiet_mutex);
    quiet_displays->insert(dpy);
  }
  XSetIOErrorExitHandler(dpy, keep_running, nullptr);
  return dpy;
}

void close_quiet_display(Display* dpy) {
  if (!dpy) return;
  XCloseDisplay(dpy);
  std::lock_guard lock(quiet_mutex);
  quiet_displays->erase(dpy);
}

}  // namespace ze::x11
