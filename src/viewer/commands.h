#pragma once
// The way into a running viewer session: the session window, the headless
// viewers and the viewer's own threads hand it session messages here.

#include "channel/codec.h"
#include "common/queue.h"
#include "core/shared.h"

namespace ze {

struct SessionCommandQueue : AsyncQueue<SessionMessage> {};

// Hands one message to the running viewer session. Without a session, or
// once the session closed its queue, the message is dropped silently.
void send_session_command(SharedState& state, SessionMessage message);

}  // namespace ze
