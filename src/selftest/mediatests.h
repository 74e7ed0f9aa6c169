#pragma once
// Command-line diagnoses of the meeting's picture sources: one picture of the
// screen-share path as a PNG file (--schirmshot), the camera path from the
// device to a decoded picture (--camtest) and the camera list
// (--kameraliste). Each prints German lines through the given sink and
// returns the exit code: 0 when everything worked, 1 when it says FEHLER or
// got no picture.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ze {

class CameraLayer;

using LineSink = std::function<void(const std::string& line)>;

// args: the arguments after the switch, FILE SOURCE SECONDS X Y W H.
int schirmshot_job(const std::vector<std::string>& args, const LineSink& out);

struct CamtestOptions {
  std::string folder;  // where camtest-N.png goes
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::uint32_t fps = 15;
  std::uint32_t frames = 30;  // frames read from each camera at most
  std::uint32_t seconds = 3;  // and for at most this long
};
// args: the arguments after the switch, FOLDER WIDTH HEIGHT FPS.
CamtestOptions camtest_options(const std::vector<std::string>& args);
int camtest_job(const CamtestOptions& options, CameraLayer& layer, const LineSink& out);

int kameraliste_job(CameraLayer& layer, const LineSink& out);

// The crop as the lines print it: (0.0, 0.25, 1.0, 0.5).
std::string crop_text(float x, float y, float w, float h);

}  // namespace ze
