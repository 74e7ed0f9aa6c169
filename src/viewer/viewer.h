#pragma once
// One remote session on the viewer's side: connect to the relay, pair with
// the host by its ID, run the handshake (password proof, or a request the
// person at the host answers), then take in the host's session messages
// until the session ends. Everything the window shows reaches it through
// SharedState; outgoing messages come through its session command queue.

#include <optional>
#include <string>
#include <string_view>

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
  // Nothing heard from the relay (no message, no pong) for longer than this
  // ends the session; after each ping interval of quiet the session pings
  // the relay.
  std::chrono::milliseconds silence_limit = std::chrono::seconds(40);
  std::chrono::milliseconds ping_interval = std::chrono::seconds(15);
  // From the connect request to the host's key frame, and with a password
  // on to its accept; waiting for the person at the host has no limit here.
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(20);
};

// The options with the limits from QX_STILL_SEK, QX_PING_SEK and
// QX_HANDSHAKE_SEK (whole seconds) where they are set.
ViewerOptions viewer_options_from_env();

// End texts of a session whose deadline passed.
inline constexpr std::string_view kRelaySilent = "Relay antwortet nicht mehr";
inline constexpr std::string_view kRelayLost = "Leitung zum Relay abgerissen";
inline constexpr std::string_view kHostSilent = "Host antwortet nicht";

// The end text for a relay connection that ended without a close message:
// the library's text for how it ended (`cause`) becomes the German text for
// a lost or silent relay where there is one, else it stays as it is.
std::string relay_end_text(std::string_view cause);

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
