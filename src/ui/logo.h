#pragma once
// The program's logo, drawn by us as SVG: window icon and rail logo.

#include "platform/window.h"

namespace ze {

// The logo at size x size pixels; one sky-blue pixel when it cannot be drawn.
platform::RgbaImage logo_image(int size);

}  // namespace ze
