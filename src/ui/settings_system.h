#pragma once
// The installation card of the general section and the about section with
// the update controls. Installing is a job of another platform: here the
// card shows what its checks find and answers every installing action with
// a fixed text.

#include <cstdint>

#include "core/shared.h"
#include "ui/theme.h"

namespace ze {

struct MainApp;
struct Theme;

void install_settings(MainApp& app, const Theme& t, float width);
// Encryption row, version, relay, folder, the update row, the install
// button of a found release and the update status.
void about_settings(MainApp& app, const Theme& t, float width);

// The session audio choices on a copy of the look (the caller saves a
// changed copy), the running session's switches and levels, the devices.
void audio_settings(MainApp& app, Appearance& look, const Theme& t, float width);

// The width of a level bar's fill: the level (0..100, more counts as 100)
// as a share of the bar; 0 when it would be too thin to see.
float level_fill(std::uint32_t level, float bar_width);

// Turns automatic updates on or off at once; the marker file "noupdate"
// mirrors the choice on disk (its errors are ignored).
void set_auto_update(SharedState& state, bool on);

// Starts one installation of the found release unless one runs already,
// whatever is clicked: false when none started.
bool start_update_install(MainApp& app, const ReleaseInfo& release);

}  // namespace ze
