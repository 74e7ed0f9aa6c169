#pragma once
// The small always-on-top window while sharing: the other participants'
// tiles (and the own, if wished), up to three notices with their answers,
// and a bar of four round buttons.

#include <optional>
#include <string>
#include <vector>

#include "meetui/meetkit.h"
#include "meetui/tiles.h"

namespace ze {

struct PipNotice {
  std::string text;
  std::optional<MeetingAction> allow, deny;
};

// The notices in their order, all of them (the window shows three).
std::vector<PipNotice> pip_notices(const MeetingView& view);
// The tiles of the window: the others, then the own when shown.
std::vector<MeetTile> pip_tiles(const MeetingView& view, bool show_self);
// Where the tiles go between top and limit; cut where they stop fitting.
std::vector<TileRect> pip_tile_rects(float left, float top, float right, float limit, std::size_t count);

// Draws the whole window into the region (left, top)-(right, bottom).
void pip_window(MeetingActions& actions, ImVec2 min, ImVec2 max, const MeetingView& view,
                const MeetingTextures& textures, bool& show_self);

}  // namespace ze
