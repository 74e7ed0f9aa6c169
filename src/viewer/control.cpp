#include "viewer/control.h"

#include "channel/net.h"

namespace ze {

namespace {

void say_goodbye(const RelaySender& relay) {
  if (!relay) return;
  relay->push(WsMessage::text(bye_message()));
  relay->close();
}

}  // namespace

void cancel_viewer_session(SessionControl& control) {
  std::lock_guard lock(control.mutex);
  if (control.cancelled) return;
  control.cancelled = true;
  control.live->store(false);
  // With a sender running, its queue goes first: closing it lets the sender
  // seal what is queued, then control_sender_done closes the relay.
  if (control.commands) {
    control.commands->close();
  } else {
    say_goodbye(control.relay);
  }
}

bool viewer_session_cancelled(SessionControl& control) {
  std::lock_guard lock(control.mutex);
  return control.cancelled;
}

bool control_attach_relay(SessionControl& control, RelaySender relay) {
  std::lock_guard lock(control.mutex);
  if (control.cancelled) return false;
  control.relay = std::move(relay);
  return true;
}

bool control_accept(SessionControl& control, std::shared_ptr<SessionCommandQueue> commands,
                    const std::function<void()>& publish) {
  std::lock_guard lock(control.mutex);
  if (control.cancelled) return false;
  control.commands = std::move(commands);
  publish();
  return true;
}

bool control_publish(SessionControl& control, const std::function<void()>& write) {
  std::lock_guard lock(control.mutex);
  if (control.cancelled) return false;
  write();
  return true;
}

void control_sender_done(SessionControl& control) {
  std::lock_guard lock(control.mutex);
  if (control.cancelled) say_goodbye(control.relay);
}

}  // namespace ze
