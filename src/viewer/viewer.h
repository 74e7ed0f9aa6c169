#pragma once
// One remote session on the viewer's side: connect to the relay, pair with
// the host by its ID, run the handshake (password proof, or a request the
// person at the host answers), then take in the host's session messages
// until the session ends. Everything the window shows reaches it through
// SharedState; outgoing messages come through its session command queue.

#include <optional>
#include <string>

#include "common/asio.h"
#include "common/result.h"
#include "core/shared.h"

namespace ze {

// Runs a whole session: marks it active, sets the status texts, and after
// the end clears the shared session state and sets the end text
// ("Sitzung beendet" or "Fehler: {}"). Never fails.
asio::awaitable<void> run_viewer_session(SharedStateRef state, std::string target_id,
                                         std::optional<std::string> password);

// Starts a session on the executor: with a password (also an empty one) it
// proves the password, without one it asks the person at the host.
void spawn_viewer_session(asio::any_io_executor executor, SharedStateRef state, std::string target_id,
                          std::optional<std::string> password);

// Whole milliseconds since `start`, 0 when the clock reads earlier.
std::uint64_t millis_since(SteadyTime start, SteadyTime now);

}  // namespace ze
