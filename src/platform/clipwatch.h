#pragma once
// The clipboard watcher of one session side: writes the texts that arrive
// from the peer and notices local changes by polling. Both the host's input
// thread and the viewer's clipboard thread use it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "platform/x11clip.h"

namespace ze {

// Texts above this size are neither sent nor remembered.
inline constexpr std::size_t kClipboardTextLimit = 262'144;

struct ClipboardWatch {
  std::string last_text;  // most recently written or read by this watch
  SteadyTime next_poll{};
  std::unique_ptr<Pasteboard> pasteboard;  // none: nothing is read or written
  Clock* clock = &steady_clock();
};

// On the display named (empty: $DISPLAY); without a display the watch has no
// pasteboard. Texts written stay on the clipboard after the watch is gone.
// The first poll is due at once.
ClipboardWatch open_clipboard(const std::string& display_name = {});
ClipboardWatch open_clipboard(std::unique_ptr<Pasteboard> pasteboard, Clock& clock);

// Writes the text unless it equals the last one; a failed write is reported
// on standard output and in debug.log of the configuration folder.
void set_clipboard_text(ClipboardWatch& watch, const std::string& text);

// At most every 600 ms: the clipboard's text when it is new, not empty and
// not above the limit.
std::optional<std::string> poll_clipboard_text(ClipboardWatch& watch);

}  // namespace ze
