#pragma once
// The screenshot mode: after a few frames the main window's picture is read
// back and written as a JPEG, then the process ends.

#include <string>

#include "common/result.h"
#include "platform/window.h"

namespace ze {

struct MainApp;

// Exit codes of the screenshot mode.
inline constexpr int kShotWritten = 0;
inline constexpr int kShotFailed = 1;  // the file could not be written
inline constexpr int kShotNoPicture = 2;
// Frames after the shot frame before giving up.
inline constexpr std::uint32_t kShotGiveUpFrames = 150;

// Baseline JPEG, three components, quality 92, 4:4:4; fails for a side of
// 65536 or more.
Result<std::string> encode_shot_jpeg(const platform::RgbaImage& picture);
// Writes the picture whole and prints the outcome; false on failure.
bool write_gui_screenshot(const platform::RgbaImage& picture, const std::string& path);

// What the hook decided for this frame.
enum class ShotStep { None, Wait, Request, Done, Failed, GaveUp };
// Counts the frame and asks for a picture or writes the one received.
ShotStep screenshot_step(MainApp& app);
// Runs screenshot_step and ends the process when the shot is over.
void screenshot_hook(MainApp& app);

}  // namespace ze
