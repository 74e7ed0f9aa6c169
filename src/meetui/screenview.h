#pragma once
// The focused shared screen with zoom: wheel and buttons magnify up to
// eightfold, dragging pans, the section follows the own pointer, the
// sharer's pointer or stays put, and the sharer can be asked to send the
// section sharp.

#include <optional>
#include <string>
#include <string_view>

#include "meetui/meetkit.h"
#include "meetui/tiles.h"

namespace ze {

// Zoom after a wheel delta (nothing for |delta| <= 0.5).
float wheel_zoom(float zoom, float delta);
// Several wheel notches of one frame, each as its own wheel event.
float wheel_zoom_notches(float zoom, float notches);
float zoom_out(float zoom);
float zoom_in(float zoom);
// The section shown for a centre and zoom; writes the clamped centre back.
FracRect visible_section(FracPoint& centre, float zoom);
// What arrives as picture: the announced crop or the whole screen.
FracRect received_region(const MeetingView& view);
// The visible section inside the received picture, as texture fractions.
FracRect crop_in_received(const FracRect& visible, const FracRect& received);
std::string_view anchor_label(std::uint8_t anchor, bool cursor_known);
struct SharpLabel {
  std::string_view label, tip;
};
SharpLabel sharp_label(const MeetingView& view, bool sharp_wanted);
void reset_zoom(MeetingWindowState& win);

void screen_view(const TileRect& rect, const MeetTile& tile, const std::optional<MeetTexture>& texture,
                 const MeetingView& view, MeetingWindowState& win, const MeetPalette& pal);

}  // namespace ze
