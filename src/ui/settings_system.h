#pragma once
// The installation card of the general section and the about section with
// the update controls. Installing is a job of another platform: here the
// card shows what its checks find and answers every installing action with
// a fixed text.

#include "core/shared.h"

namespace ze {

struct MainApp;
struct Theme;

void install_settings(MainApp& app, const Theme& t, float width);
// Encryption row, version, relay, folder, the update row, the install
// button of a found release and the update status.
void about_settings(MainApp& app, const Theme& t, float width);

// Turns automatic updates on or off at once; the marker file "noupdate"
// mirrors the choice on disk (its errors are ignored).
void set_auto_update(SharedState& state, bool on);

// Starts one installation of the found release unless one runs already,
// whatever is clicked: false when none started.
bool start_update_install(MainApp& app, const ReleaseInfo& release);

}  // namespace ze
