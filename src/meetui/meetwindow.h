#pragma once
// The composed meeting window: top bar, optional side bar, waiting banner
// and consent cards, the settings and share windows and the tile area, drawn
// from scratch each frame from the view, the window state and the textures.

#include <optional>
#include <vector>

#include "meetui/meetkit.h"
#include "meetui/tiles.h"

namespace ze {

// Cells of a shared-screen layout: the screens stacked in the stage and the
// camera strip's tiles (already cut to those that fit).
struct ShareLayout {
  std::vector<TileRect> screens;
  std::vector<TileRect> strip;
};
ShareLayout share_layout(float x, float y, float w, float h, std::size_t screens, std::size_t people,
                         std::uint8_t strip_place);
// A rectangle shrunk to a picture's aspect and centred.
TileRect fit_aspect(const TileRect& r, int tex_w, int tex_h);
// Width of the side bar in a window of that width.
float side_bar_width(float window_width);
// The focused screen: the first that is not the own, else the first.
std::size_t focused_screen(const std::vector<MeetTile>& screens);

void tile_area(const TileRect& area, const MeetingView& view, MeetingWindowState& win,
               const MeetingTextures& textures, const MeetPalette& pal);
void meeting_window(MeetingActions& actions, const MeetingView& view, MeetingWindowState& win,
                    const MeetingTextures& textures);

}  // namespace ze
