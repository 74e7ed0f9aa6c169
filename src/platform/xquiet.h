#pragma once
// Every X connection of the process is opened here. Xlib's default handlers
// end the process; on these connections a protocol error only fails the one
// call (its code is kept for take_error), and a server that goes away only
// breaks the connection: every later call on it fails and its users notice
// the hang-up on its socket. Errors of connections opened elsewhere go to the
// handlers that were installed before.

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would hide ze::Status

#include <memory>
#include <string>

namespace ze::x11 {

// Makes Xlib safe for several threads and installs the handlers; called
// before the first connection (open_display does it).
void init_threads();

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

}  // namespace ze::x11
