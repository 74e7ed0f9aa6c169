#include "viewer/commands.h"

namespace ze {

void send_session_command(SharedState& state, SessionMessage message) {
  // The push happens under the cell's lock so the session cannot swap its
  // queue out between the look-up and the push; push never blocks.
  state.session_commands.with([&](const std::shared_ptr<SessionCommandQueue>& queue) {
    if (queue) queue->push(std::move(message));
  });
}

}  // namespace ze
