#pragma once
// The starter's hold on one viewer session: it can end the session at any
// moment without waiting, and a session it ended no longer touches the
// shared session state, which may by then belong to a newer session.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "channel/relayqueue.h"
#include "viewer/commands.h"
#include "viewer/frames.h"

namespace ze {

struct SessionControl {
  // Cleared by the end of the session or by cancel: the session's threads
  // then stop publishing.
  SessionLive live = std::make_shared<std::atomic<bool>>(true);
  std::mutex mutex;
  bool cancelled = false;
  RelaySender relay;                              // once the relay is reached
  std::shared_ptr<SessionCommandQueue> commands;  // once the host accepted
};
using SessionHandle = std::shared_ptr<SessionControl>;

// Ends the session from outside: messages queued for it before the call are
// still sealed and sent, then the goodbye, then the relay is closed. Never
// waits. From then on the session leaves the shared state alone.
void cancel_viewer_session(SessionControl& control);
bool viewer_session_cancelled(SessionControl& control);

// The session's side. Each returns false (and does nothing) once the
// session was cancelled.
bool control_attach_relay(SessionControl& control, RelaySender relay);
// Runs `publish` (the accept's writes into the shared state) under the
// control's lock, so a cancel either comes before it or sees its queue.
bool control_accept(SessionControl& control, std::shared_ptr<SessionCommandQueue> commands,
                    const std::function<void()>& publish);
// Runs `write` (the start's or the end's writes into the shared state)
// unless cancelled.
bool control_publish(SessionControl& control, const std::function<void()>& write);
// The message sender ran dry after its queue was closed: a cancelled
// session now says goodbye and closes the relay.
void control_sender_done(SessionControl& control);

}  // namespace ze
