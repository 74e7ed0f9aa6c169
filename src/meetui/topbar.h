#pragma once
// The meeting window's top bar: product badge, status pills of the meeting
// and, right-aligned, the toolbar with every meeting control.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetui/meetkit.h"

namespace ze {

// The badge text of a count: "1" to "9", "9+" above.
std::string badge_text(std::uint32_t count);

Response status_pill(const MeetPalette& pal, std::string_view icon, std::string_view text, std::uint8_t tone,
                     bool clickable);
bool toolbar_button(const MeetPalette& pal, std::string_view icon, std::string_view tip, std::uint8_t tone,
                    std::uint32_t badge = 0);

// One status pill of the top bar.
struct TopBarPill {
  std::string_view icon;
  std::string text;
  std::uint8_t tone = 0;
  bool clickable = false;
  std::string_view tip;
};
// The pills that fit into width points, in the row's order. When not all
// fit, the least needed go first: the bit rate, the host mark, the title
// beside the ID (the ID stays), the media path, the ID, the invitation; the
// encryption state, which the window shows nowhere else, goes last.
std::vector<TopBarPill> top_bar_pills(const MeetingView& view, float width);

// The toolbar's buttons from the right edge leftwards, with what they do.
void meeting_toolbar(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions,
                     MeetingWindowState& win);
void meeting_top_bar(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions,
                     MeetingWindowState& win);

}  // namespace ze
