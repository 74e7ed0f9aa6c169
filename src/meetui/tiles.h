#pragma once
// One tile of the tile area: a participant's camera or shared screen, or
// the initials when there is no picture, with the name pill and the
// speaking or hand outline. Also the tile grid's layout.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meetui/meetkit.h"

namespace ze {

struct MeetTile {
  std::string label;
  std::uint64_t id = 0;
  bool muted = false, hand = false, speaking = false, is_self = false, is_screen = false, camera_off = false;
};

std::vector<MeetTile> tiles_from_people(const std::vector<ViewPerson>& people);
std::vector<MeetTile> tiles_from_screens(const MeetingView& view);
std::optional<MeetTexture> tile_texture(const MeetTile& tile, const MeetingTextures& textures);

struct TileRect {
  float x = 0, y = 0, w = 0, h = 0;
};

// The grid of n tiles in an area of w x h at (x, y): the column count with
// the widest tiles, rows centred, a short last row in the middle.
std::vector<TileRect> grid_layout(float x, float y, float w, float h, std::size_t n);
// True when a camera picture of that aspect is fitted (letterboxed) in the
// tile rather than filling it.
bool fits_instead_of_fill(int tex_w, int tex_h, float tile_w, float tile_h);

Response draw_tile(const TileRect& rect, const MeetTile& tile, const std::optional<MeetTexture>& texture,
                   const MeetPalette& pal, const std::optional<FracRect>& crop = std::nullopt);

}  // namespace ze
