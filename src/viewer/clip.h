#pragma once
// The viewer's clipboard thread: puts texts received from the host on the
// local clipboard and sends local changes to the host, while the session is
// connected and clipboard synchronisation is on.

#include "core/shared.h"
#include "platform/clipwatch.h"

namespace ze {

// Thread body on the clipboard of $DISPLAY; ends at once without one, else
// within about 150 ms after `connected` dropped.
void viewer_clipboard_loop(SharedStateRef shared);

// The same with a given watch (another display, or a scripted pasteboard).
void run_viewer_clipboard(SharedState& shared, ClipboardWatch watch);

}  // namespace ze
