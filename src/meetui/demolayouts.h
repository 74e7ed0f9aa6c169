#pragma once
// Twelve built-in states of the meeting window with invented participants,
// chat, devices and monitors, so the window can be drawn without a meeting.

#include <cstdint>
#include <string_view>

#include "meetui/meetkit.h"

namespace ze {

struct DemoLayout {
  MeetingView view;
  std::string_view name;
  MeetingWindowState win;
};

inline constexpr std::size_t kDemoLayoutCount = 12;

// Index 7 and every index above 11 give layout 7.
DemoLayout demo_meeting_layouts(std::size_t index);
// The demo view with `count` participants (1 to 6).
MeetingView demo_meeting_view(std::size_t count, bool own_screen, bool waiting_guest);

}  // namespace ze
