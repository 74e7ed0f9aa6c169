#pragma once
// The built-in icons: white line drawings on a transparent ground in a
// 24 x 24 view box, tinted when drawn. Each is rasterised once per pixel
// size into a texture that every window shares.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/window.h"

namespace ze {

struct IconRow {
  std::string_view name;
  std::string_view svg;
};

inline constexpr size_t kIconCount = 58;
extern const std::array<IconRow, kIconCount> ICONS;

// The row of that name, byte for byte; "home" for an unknown name.
const IconRow& find_icon(std::string_view name);
// The image-cache key of an icon.
std::string icon_uri(std::string_view name);

// SVG text to straight-alpha RGBA of size x size pixels.
Result<platform::RgbaImage> rasterise_svg(std::string_view svg, int size);

// The texture of the icon at that pixel size (made on first use, in the
// current GL context; shared by all windows). Null when it cannot be made.
void* icon_texture(std::string_view name, int pixel_size);
// Drops every cached icon texture (before the GL contexts go away).
void clear_icon_textures();

}  // namespace ze
