#include "viewer/clip.h"

#include <chrono>

#include "viewer/commands.h"

namespace ze {

void run_viewer_clipboard(SharedState& shared, ClipboardWatch watch,
                          const std::shared_ptr<std::atomic<bool>>& live) {
  if (!watch.pasteboard) return;
  while (shared.connected.load() && (!live || live->load())) {
    // Read on every round, so switching off stops both directions at once.
    if (auto received = shared.clipboard_in.take(); received && shared.clipboard_sync.load())
      set_clipboard_text(watch, *received);
    if (auto local = poll_clipboard_text(watch); local && shared.clipboard_sync.load())
      send_session_command(shared, msg::ClipboardText{std::move(*local)});
    watch.clock->sleep_for(std::chrono::milliseconds(150));
  }
}

void viewer_clipboard_loop(SharedStateRef shared, std::shared_ptr<std::atomic<bool>> live) {
  run_viewer_clipboard(*shared, open_clipboard(), live);
}

}  // namespace ze
