#pragma once
// The side bar's tab row and its chat tab: the chat and system lines, who
// is typing, and the input row with its send button.

#include <cstdint>
#include <string>

#include "meetui/meetkit.h"

namespace ze {

// Width of one of the three tabs in a side bar of that width.
float side_tab_width(float available_width);

void side_tabs(const MeetPalette& pal, bool& side_open, std::uint8_t& side_tab);
void chat_list(const MeetingView& view, const MeetPalette& pal);
void chat_input_row(std::string& chat_input, bool& chat_typing, MeetingActions& actions,
                    const MeetPalette& pal);
// The typing state after an edit of the field: appends Typing when it
// changed.
void note_typing(const std::string& chat_input, bool& chat_typing, MeetingActions& actions);
// A send (click or Enter): appends Chat with the trimmed text and empties
// the field; false for a blank field.
bool send_chat(std::string& chat_input, bool& chat_typing, MeetingActions& actions);
// The whole chat tab of a side bar.
void chat_tab(const MeetingView& view, MeetingWindowState& win, MeetingActions& actions,
              const MeetPalette& pal);

}  // namespace ze
