#pragma once
// Every X connection of the process is opened here. Xlib's default handlers
// end the process; on these connections a protocol error only fails the one
// call (its code is kept for take_error), and a server that goes away only
// breaks the connection: every later call on it fails and its users notice
// the hang-up on its socket. Protocol errors of connections opened elsewhere
// (the windowing library's) are written to stderr and the program goes on;
// their hang-ups go to the handler that was installed before.

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would hide ze::Status

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace ze::x11 {

// Makes Xlib safe for several threads and installs the handlers; called
// before the first connection (open_display does it).
void init_threads();

// Puts the handlers back: the windowing library sets Xlib's defaults, which
// end the process, after each call it guards. Called after those calls.
void restore_error_handlers();

struct DisplayCloser {
  void operator()(Display* dpy) const;
};
// One connection; closing it forgets its error state.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection (empty name: $DISPLAY); null when there is no server.
DisplayPtr open_display(const std::string& name = {});

// The code of the last protocol error on dpy since the previous call (0 for
// none), cleared by the call.
int take_error(Display* dpy);

// Whether the connection is gone: its server went away (Xlib's I/O error
// handler ran for it) or XCB saw its socket fail.
bool connection_lost(Display* dpy);

// The one way to call Xlib on a connection that may have died. Hold one for
// the span of the calls and make them only when it is true:
//   XCall call(dpy);
//   if (!call) return fail(...);
// It is false once the connection is lost: Xlib and its extension libraries
// are not safe on a dead connection (some read replies that never came).
// While any XCall lives, no connection of the process opens or closes:
// the extension libraries keep each connection's record in lists shared by
// all of them and free it on close, under the feet of a call on another
// connection. Nested XCalls on one thread take the lock once.
class XCall {
 public:
  explicit XCall(Display* dpy);
  ~XCall();
  XCall(const XCall&) = delete;
  XCall& operator=(const XCall&) = delete;
  explicit operator bool() const { return alive_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  bool alive_ = false;
};

}  // namespace ze::x11
