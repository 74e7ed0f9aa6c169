#pragma once
// One remote session on the viewer's side: connect to the relay, pair with
// the host by its ID, run the handshake (password proof, or a request the
// person at the host answers), then take in the host's session messages
// until the session ends. Everything the window shows reaches it through
// SharedState; outgoing messages come through its session command queue.

#include <optional>
#include <string>

#include "common/asio.h"
#include "common/clock.h"
#include "common/result.h"
#include "core/shared.h"
#include "viewer/control.h"

namespace ze {

// The session's time: keep-alive pings, round-trip times and statistics
// windows follow `clock`. Its timers wait on real time, at most `clock_poll`
// at once before they look at the clock again: a test driving a manual clock
// shortens it.
struct ViewerOptions {
  Clock* clock = &steady_clock();
  std::chrono::milliseconds clock_poll = std::chrono::hours(1);
};

// Runs a whole session: marks it active, sets the status texts, and after
// the end clears the shared session state and sets the end text
// ("Sitzung beendet" or "Fehler: {}"), unless the session was cancelled
// through its control. Never fails.
asio::awaitable<void> run_viewer_session(SharedStateRef state, std::string target_id,
                                         std::optional<std::string> password, ViewerOptions options = {},
                                         SessionHandle control = {});

// Starts a session on the executor: with a password (also an empty one) it
// proves the password, without one it asks the person at the host. The
// handle ends it (cancel_viewer_session); dropping it leaves it running.
SessionHandle spawn_viewer_session(asio::any_io_executor executor, SharedStateRef state,
                                   std::string target_id, std::optional<std::string> password,
                                   ViewerOptions options = {});

// Whole milliseconds since `start`, 0 when the clock reads earlier.
std::uint64_t millis_since(SteadyTime start, SteadyTime now);

}  // namespace ze
