#pragma once
// The people side of the meeting window: the people tab (waiting-room
// switch, guests at the door, everybody in the room with marks and host
// buttons), the waiting banner and the consent cards for control requests.

#include <cstdint>
#include <string>
#include <vector>

#include "meetui/meetkit.h"

namespace ze {

// "{} wartet vor der Tür" for one guest, "{} warten vor der Tür" for more.
std::string waiting_banner_text(const std::vector<ViewGuest>& waiting);

// Both rows cut their text so the row stays within max_width points.
void waiting_banner_row(const MeetPalette& pal, const std::string& text, MeetingActions& actions,
                        bool& side_open, std::uint8_t& side_tab, float max_width);
void consent_card(const MeetPalette& pal, const ViewGuest& ask, MeetingActions& actions, float max_width);
void people_tab(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions);

// Where the buttons and marks of a person or guest row go. They stand right
// of the avatar and the name as long as the name keeps name_need points;
// in a narrower row they move below the name, right-aligned, onto as many
// lines as they need, so they never cover the avatar or the name.
struct RowItemPlace {
  float x = 0;   // left edge, from the row's inner left edge
  int line = 0;  // 0 = the name's line, 1 and more = the lines below it
};
struct RowPlan {
  std::vector<RowItemPlace> items;  // in the order of the widths
  float name_room = 0;              // width left for the name (with its crown)
  int lines = 0;                    // lines below the name's line
};
// widths: the items' widths, the rightmost first; inner: the row's inner width.
RowPlan plan_row(float inner, const std::vector<float>& widths, float name_need);

}  // namespace ze
