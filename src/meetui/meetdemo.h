#pragma once
// The meeting window's demonstration mode: one of the demo layouts (or the
// pre-join, waiting or picture-in-picture screen alone) in a window of its
// own, without meeting, network or devices. What the window asks for is
// carried out on the demo view and written, one line each, to
// "meetdemo-aktionen.txt" in the configuration folder. With --shot the
// window is drawn off-screen and saved as a JPEG.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ze {

struct MeetDemoOptions {
  std::size_t layout = 0;
  // "" the meeting window; "beitritt", "warten" or "bild" one screen alone.
  std::string screen;
  int width = 920, height = 600;
  std::optional<std::string> shot_file;
};

// From the arguments: --meetdemo N, --meetscreen NAME, --meetsize WxH,
// --shot FILE. Fails with a German text for a bad value.
Result<MeetDemoOptions> meet_demo_options(const std::vector<std::string>& args);

// Runs the demo window until it is closed (or the shot is written). Returns
// the exit code.
int run_meeting_demo(const std::vector<std::string>& args);

}  // namespace ze
