#include "platform/xquiet.h"

#include <csetjmp>
#include <map>
#include <mutex>
#include <utility>

namespace ze::x11 {
namespace {

std::mutex quiet_mutex;
// Held while a connection opens or closes, so that a new connection that gets
// the address of one just closed is never dropped from the map.
std::mutex open_close_mutex;
// Our connections with the last error code seen on each; lives as long as
// the process, since Xlib may call the handlers until the very end.
std::map<Display*, int>* quiet_displays = nullptr;
XErrorHandler earlier_handler = nullptr;
XIOErrorHandler earlier_io_handler = nullptr;
// Where this thread's XOpenDisplay goes back to when its server goes away
// in the middle of the opening (null while it opens nothing).
thread_local std::jmp_buf* opening = nullptr;

bool is_quiet(Display* dpy) {
  std::lock_guard lock(quiet_mutex);
  return quiet_displays->contains(dpy);
}

int on_error(Display* dpy, XErrorEvent* event) {
  {
    std::lock_guard lock(quiet_mutex);
    if (auto it = quiet_displays->find(dpy); it != quiet_displays->end()) {
      it->second = event->error_code;
      return 0;
    }
  }
  return earlier_handler ? earlier_handler(dpy, event) : 0;
}

void keep_running(Display*, void*) {}

int on_io_error(Display* dpy) {
  if (opening) {
    // Xlib ends the process once this returns: the connection still opening
    // has Xlib's exit handler, and ours can only be set once the open is
    // done. The open fails instead; the half-opened connection is given up
    // (its memory and socket stay) and no lock of Xlib stays held.
    std::longjmp(*std::exchange(opening, nullptr), 1);
  }
  if (is_quiet(dpy)) return 0;
  return earlier_io_handler ? earlier_io_handler(dpy) : 0;
}

// XOpenDisplay, or null when the server went away during it.
Display* open_unless_gone(const char* name) {
  std::jmp_buf gone;
  if (setjmp(gone) != 0) return nullptr;
  opening = &gone;
  Display* dpy = XOpenDisplay(name);
  opening = nullptr;
  return dpy;
}

}  // namespace

void init_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    std::lock_guard lock(quiet_mutex);
    quiet_displays = new std::map<Display*, int>();
    earlier_handler = XSetErrorHandler(on_error);
    earlier_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

void DisplayCloser::operator()(Display* dpy) const {
  std::lock_guard guard(open_close_mutex);
  XCloseDisplay(dpy);  // still registered: a server gone meanwhile is no end
  std::lock_guard lock(quiet_mutex);
  quiet_displays->erase(dpy);
}

DisplayPtr open_display(const std::string& name) {
  init_threads();
  std::lock_guard guard(open_close_mutex);
  Display* dpy = open_unless_gone(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  {
    std::lock_guard lock(quiet_mutex);
    (*quiet_displays)[dpy] = 0;
  }
  XSetIOErrorExitHandler(dpy, keep_running, nullptr);
  return DisplayPtr(dpy);
}

int take_error(Display* dpy) {
  std::lock_guard lock(quiet_mutex);
  auto it = quiet_displays->find(dpy);
  return it == quiet_displays->end() ? 0 : std::exchange(it->second, 0);
}

}  // namespace ze::x11
