#include "platform/xquiet.h"

#include <X11/Xlib-xcb.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace ze::x11 {
namespace {

std::mutex quiet_mutex;
// Held alone while a connection opens or closes (so that a new connection
// that gets the address of one just closed is never dropped from the map,
// and no call runs on another connection meanwhile), shared by every XCall.
std::shared_mutex open_close_mutex;
thread_local int calls_held = 0;

struct QuietState {
  int last_error = 0;
  bool lost = false;
};
// Our connections with their state; lives as long as the process, since
// Xlib may call the handlers until the very end.
std::map<Display*, QuietState>* quiet_displays = nullptr;
XIOErrorHandler earlier_io_handler = nullptr;
// Where this thread's XOpenDisplay goes back to when its server goes away
// in the middle of the opening (null while it opens nothing).
thread_local std::jmp_buf* opening = nullptr;

int on_error(Display* dpy, XErrorEvent* event) {
  {
    std::lock_guard lock(quiet_mutex);
    if (auto it = quiet_displays->find(dpy); it != quiet_displays->end()) {
      it->second.last_error = event->error_code;
      return 0;
    }
  }
  // Another connection (the windowing library's): a request on a window the
  // window manager already took away is no reason to end the program.
  char text[160] = {};
  XGetErrorText(dpy, event->error_code, text, sizeof text);
  std::fprintf(stderr, "X-Fehler %s (Anfrage %d.%d)\n", text, event->request_code, event->minor_code);
  return 0;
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
  {
    std::lock_guard lock(quiet_mutex);
    if (auto it = quiet_displays->find(dpy); it != quiet_displays->end()) {
      it->second.lost = true;
      return 0;
    }
  }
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
    // A write to a server that just went away must fail the call, not end
    // the process; a program that chose its own handling keeps it.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      std::signal(SIGPIPE, SIG_IGN);
    std::lock_guard lock(quiet_mutex);
    quiet_displays = new std::map<Display*, QuietState>();
    XSetErrorHandler(on_error);
    earlier_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

void restore_error_handlers() {
  init_threads();
  XSetErrorHandler(on_error);
  XSetIOErrorHandler(on_io_error);
}

void DisplayCloser::operator()(Display* dpy) const {
  std::unique_lock guard(open_close_mutex);
  XCloseDisplay(dpy);  // still registered: a server gone meanwhile is no end
  std::lock_guard lock(quiet_mutex);
  quiet_displays->erase(dpy);
}

DisplayPtr open_display(const std::string& name) {
  init_threads();
  std::unique_lock guard(open_close_mutex);
  Display* dpy = open_unless_gone(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  {
    std::lock_guard lock(quiet_mutex);
    (*quiet_displays)[dpy] = QuietState{};
  }
  XSetIOErrorExitHandler(dpy, keep_running, nullptr);
  return DisplayPtr(dpy);
}

int take_error(Display* dpy) {
  std::lock_guard lock(quiet_mutex);
  auto it = quiet_displays->find(dpy);
  return it == quiet_displays->end() ? 0 : std::exchange(it->second.last_error, 0);
}

bool connection_lost(Display* dpy) {
  {
    std::lock_guard lock(quiet_mutex);
    auto it = quiet_displays->find(dpy);
    if (it != quiet_displays->end() && it->second.lost) return true;
  }
  return xcb_connection_has_error(XGetXCBConnection(dpy)) != 0;
}

XCall::XCall(Display* dpy) {
  if (calls_held++ == 0) lock_ = std::shared_lock(open_close_mutex);
  alive_ = dpy != nullptr && !connection_lost(dpy);
}

XCall::~XCall() {
  --calls_held;
}

}  // namespace ze::x11
