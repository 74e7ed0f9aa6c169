#pragma once
// The host's connection request dialog: who asks, the four-digit code both
// sides show, the countdown of the host's wait, and allow or refuse. It only
// writes the answer; the host loop reads it.

#include <chrono>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace ze {

struct MainApp;
namespace platform {
class Window;
}

// Whole seconds left of the wait: the limit minus the whole seconds since
// the request, never below 0; the full limit for a request "from the
// future".
int request_seconds_left(SteadyTime asked_at, SteadyTime now, std::chrono::seconds limit);

// A request that pops up over the window the person was working in must not
// take a click meant for that window as its answer: "Zulassen" takes clicks
// only this long after the dialog first showed.
inline constexpr std::chrono::milliseconds kRequestAnswerDelay{1000};
bool request_answerable(SteadyTime shown_at, SteadyTime now);

// The viewer's name as the dialog shows it: no control or direction
// characters, at most 48 characters, "Unbekanntes Geraet" when empty.
std::string shown_viewer_name(std::string_view name);

// Once per frame: a new request brings the window up, above the others and
// marked urgent, until it is answered or expires.
void raise_for_request(MainApp& app, platform::Window& window);

// Once per frame: draws the dialog while a request is pending.
void connection_request_dialog(MainApp& app);

}  // namespace ze
