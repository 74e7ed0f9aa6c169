#pragma once
// The share picker "Was möchtest du teilen?": a whole monitor or one
// program window, and whether the shared monitor gets a red frame.

#include <string>

#include "meetui/meetkit.h"

namespace ze {

std::string monitor_button_text(const ViewMonitor& monitor);
std::string window_button_text(const ViewWindow& window);

void share_picker(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions, bool& share_open);

}  // namespace ze
