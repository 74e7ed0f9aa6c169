#pragma once
// The session window's one row of controls: disconnect, mode, display,
// resolution, sound, files, key combinations, full screen and the figures
// of the connection. Drawn in the top bar, or in full screen in a floating
// bar with a grip and a pin. It changes nothing itself but records what was
// chosen; the session window carries that out at the end of its frame.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.h"

namespace ze {

struct MainApp;

struct SessionActions {
  bool resolution_chosen = false;
  Resolution resolution;
  float bar_drag = 0;  // points dragged on the full-screen bar's grip
  bool mode_chosen = false;
  std::uint8_t mode = 0;  // 0 remote support, 1 game
  bool display_chosen = false;
  std::uint8_t display = 0;
  bool special_chosen = false;
  std::uint8_t special = 0;
  bool disconnect = false;
  bool send_file = false;
  bool open_folder = false;
  bool toggle_full_screen = false;
  bool toggle_pin = false;
};

struct KeyCombination {
  std::string_view label;
  std::uint8_t value;
};
// The key combinations offered to send, as special-key values.
inline constexpr KeyCombination kKeyCombinations[] = {
    {"Strg+Alt+Entf", 1},   {"Task-Manager (Strg+Shift+Esc)", 2}, {"Windows-Taste", 3}, {"Alt+Tab", 4},
    {"Sperren (Win+L)", 5},
};

// The special-key value that asks the host to let go of held keys.
inline constexpr std::uint8_t kSpecialRelease = 6;

// The host's resolutions, or the usual six when it offered none.
std::vector<Resolution> offered_resolutions(std::vector<Resolution> from_host);
// One row of the display list ("1. Name (1920x1080)", in full screen
// without the size).
std::string display_row_text(std::size_t index, const RemoteDisplay& display, bool full_screen);
// The closed display chooser: the current display's row, "Bildschirm" when
// the index lies outside the list.
std::string display_chooser_text(const std::vector<RemoteDisplay>& displays, std::size_t current,
                                 bool full_screen);
// The figures line: size, fps, kbit/s, round trip and path (full screen:
// fps and round trip only).
std::string figures_text(const SessionStats& stats, Resolution size, bool direct, bool full_screen);
std::string figures_tooltip(const SessionStats& stats, Resolution size, bool direct);

// Draws the row into the current toolkit window and records the choices.
// The microphone and sound switches of the running session, icons `size`
// points; a device problem shows in their tips.
void audio_toggle_buttons(SharedState& shared, float size);

void session_toolbar(MainApp& app, SessionActions& actions, bool full_screen);

// Stores the mode, tells the host, grabs (game) or releases (remote
// support) the input and sets the mode's notice text.
void set_session_mode(MainApp& app, std::uint8_t mode);

}  // namespace ze
