#pragma once
// The viewer's clipboard thread: puts texts received from the host on the
// local clipboard and sends local changes to the host, while the session is
// connected and clipboard synchronisation is on.

#include <atomic>
#include <memory>

#include "core/shared.h"
#include "platform/clipwatch.h"

namespace ze {

// Thread body on the clipboard of $DISPLAY; ends at once without one, else
// within about 150 ms after `connected` dropped or `live` (when given) was
// cleared.
void viewer_clipboard_loop(SharedStateRef shared, std::shared_ptr<std::atomic<bool>> live = {});

// The same with a given watch (another display, or a scripted pasteboard).
void run_viewer_clipboard(SharedState& shared, ClipboardWatch watch,
                          const std::shared_ptr<std::atomic<bool>>& live = {});

}  // namespace ze
