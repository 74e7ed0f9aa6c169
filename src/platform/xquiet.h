#pragma once
// Xlib's default error handler ends the process. Connections registered
// here have their protocol errors ignored (the failed call simply has no
// effect); errors of every other connection go to the handler that was
// installed before.

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would hide ze::Status

namespace ze::x11 {

// Opens a connection (empty or null name: $DISPLAY) whose errors are ignored.
Display* open_quiet_display(const char* name);
// Unregisters and closes it.
void close_quiet_display(Display* dpy);

}  // namespace ze::x11
