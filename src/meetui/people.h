#pragma once
// The people side of the meeting window: the people tab (waiting-room
// switch, guests at the door, everybody in the room with marks and host
// buttons), the waiting banner and the consent cards for control requests.

#include <cstdint>
#include <string>

#include "meetui/meetkit.h"

namespace ze {

// "{} wartet vor der Tür" for one guest, "{} warten vor der Tür" for more.
std::string waiting_banner_text(const std::vector<ViewGuest>& waiting);

// Both rows cut their text so the row stays within max_width points.
void waiting_banner_row(const MeetPalette& pal, const std::string& text, MeetingActions& actions,
                        bool& side_open, std::uint8_t& side_tab, float max_width);
void consent_card(const MeetPalette& pal, const ViewGuest& ask, MeetingActions& actions, float max_width);
void people_tab(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions);

}  // namespace ze
