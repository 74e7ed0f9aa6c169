#pragma once
// The session window: the host's screen in a window of its own while a
// viewer session is connected, with the toolbar, a notice line, the panel
// of a stalled session, the remote cursor in game mode, the input grab and
// the forwarding of the window's input to the host.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/shared.h"
#include "platform/window.h"
#include "ui/sessioninput.h"

namespace ze {

struct MainApp;

// The newest picture of the slot goes into the texture with one copy, in
// place when the size stays; true when a new picture was uploaded.
bool upload_latest_picture(SharedState& shared, std::optional<platform::Texture>& texture,
                           std::uint64_t& last_sequence);

// Where a w x h picture goes in the area: as large as fits with its aspect
// kept, never below 5 % of its pixel size, centred.
PictureRect fit_picture(float area_x, float area_y, float area_w, float area_h, int w, int h);

// More than 4 s without a new picture.
bool session_stalled(std::chrono::steady_clock::duration since_last_picture);
// The full-screen bar shows while pinned or for 2.5 s after activity.
bool bar_shown(bool pinned, std::chrono::steady_clock::duration since_activity);
// Left edge of the full-screen bar: its share of the free width.
float bar_left(float window_left, float window_width, float bar_width, float bar_position);

// Takes the presses of F11 made without Ctrl out of the events (and their
// releases); true when there was one.
bool take_full_screen_keys(std::vector<platform::InputEvent>& events);

// Part of the main window's frame: opens the session window while the
// session is connected and closes it afterwards; where no second window can
// be opened, draws the session inside the main window. True when that inline
// session's close button was pressed.
bool session_viewport(MainApp& app, platform::Window& main_window);

// Draws one frame of the session window (after the main window's frame) and
// shows it when it changed or a new picture came. True when its close button
// was pressed.
bool draw_session_window(MainApp& app, platform::Window& main_window);

// While the session window is open: whether it needs a new frame now (a new
// picture, input for it, or its regular redraw being due).
bool session_frame_due(MainApp& app);

}  // namespace ze
