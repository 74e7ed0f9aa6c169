#pragma once
// The settings window "Einstellungen": camera, microphone and speaker, the
// drawn avatar that can replace the camera with its look editor, and the
// noise gate with its level meter.

#include <array>
#include <cstdint>

#include "meetui/meetkit.h"

namespace ze {

// The colour rows of the avatar editor.
extern const std::array<Colour, 6> SKIN_SWATCHES;
extern const std::array<Colour, 6> HAIR_SWATCHES;
extern const std::array<Colour, 4> EYE_SWATCHES;
extern const std::array<Colour, 6> BACKGROUND_SWATCHES;

// Where the gate's threshold and the level sit on the meter, as shares of
// its width.
float gate_marker_share(float noise_floor, std::uint8_t strictness);
float level_share(float level);
// The slider's value as the strictness sent.
std::uint8_t strictness_from_slider(float value);

bool colour_swatch(const MeetPalette& pal, Colour colour, bool selected);
void settings_window(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions,
                     bool& settings_open);

}  // namespace ze
