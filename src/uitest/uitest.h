#pragma once
// --uitest: every screen drawn once off-screen with demo data, its shapes
// counted; "UITEST OK" or "UITEST FAIL" at the end.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.h"

namespace ze {

// One drawn screen: its printed name, its shape count and the least it
// must reach.
struct UiTestLine {
  std::string name;
  std::size_t shapes = 0;
  std::size_t minimum = 0;
};

// The verdict over all lines and the own-tile checks (count with the own
// tile, count without, per example); the FEHLER lines for failed own-tile
// checks are appended to `errors`.
bool uitest_verdict(const std::vector<UiTestLine>& lines,
                    const std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>>& own_tiles,
                    std::vector<std::string>& errors);

// Runs the test in a private temporary configuration folder (removed at the
// end); prints one line per screen and the verdict. 0 when it passed, 1 when
// not.
int run_uitest(SharedStateRef shared);

}  // namespace ze
