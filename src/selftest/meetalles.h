#pragma once
// --meetalles: the meeting window's own session logic without a window. It
// joins through the meeting session, drives its per-frame step as the
// window does, switches on the camera (at 3 s), the screen share (at 8 s)
// and the offer of remote control (at 12 s), hands control over the way the
// window's buttons do (a participant asks the meeting's host, the host
// allows it), and reports the session's state, counters and what it
// received. Closing line and exit code as the other meeting tests.

#include "selftest/meetmodes.h"

namespace ze {

int run_meetalles(const MeetTestArgs& args, const LineSink& out);

}  // namespace ze
