#pragma once
// The two full-window screens before the call: the pre-join screen (own
// preview, level meter, device pickers, name, join) and the waiting screen
// shown while the host has not let this side in yet.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meetui/meetkit.h"

namespace ze {

struct PreJoinView {
  std::string room_id, title, name;
  std::vector<std::string> microphones, cameras;
  std::string status;
  std::size_t mic_index = 0, camera_index = 0;
  float mic_level = 0;
  bool mic_on = false, camera_on = false, devices_loaded = false, joining = false;
};

enum class PreJoinChoice : std::uint8_t { None = 255, Join = 0, Back = 1, ToggleMic = 2, ToggleCamera = 3 };

// Vertical space above a centred card, rounded to 1/32 point.
float card_top_space(float available_height, float card_height_guess, float half_offset, float minimum);
// Height of the preview box for a card's inner width in a window with
// that much height.
float preview_height(float inner_width, float available_height);
// Filled length of a level bar; 0 when it would be 1 point or less.
float level_bar_length(float track_width, float level);

PreJoinChoice prejoin_screen(PreJoinView& view, const std::optional<MeetTexture>& preview);
// True in the frame in which "Abbrechen" was clicked.
bool waiting_screen(std::string_view title, std::string_view status);

}  // namespace ze
