#pragma once
// The look of the program: one colour set (Theme) that every window reads
// while it draws, derived with the toolkit style from the stored choices
// (Appearance, in appearance.json).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct ImGuiStyle;

namespace ze {

// 8-bit RGBA with premultiplied alpha.
struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Colour&) const = default;
};

constexpr Colour rgb(std::uint32_t hex) {
  return Colour{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
                static_cast<std::uint8_t>(hex), 255};
}

// How far apart two opaque colours are for reading: 1 (the same) to 21
// (black on white); body text wants at least 4.5.
double contrast_ratio(Colour a, Colour b);
// Colour c at opacity f: each premultiplied channel times f, rounded.
Colour at(Colour c, float f);
struct Theme;
// A yellow meant for a dark ground, darkened to an amber on a light one so
// that it stays readable (contrast at least 4.5:1 on either).
Colour yellow_on(const Theme& t, Colour yellow);

struct Theme {
  Colour bg, panel, card, hover, sidebar, border, accent, on_accent, violet, green, muted, text;
  bool dark = true;
  bool glow = false;
  bool operator==(const Theme&) const = default;
};

struct ThemePreset {
  std::string_view key;
  std::string_view label;
  Theme theme;
};

struct AccentSwatch {
  std::string_view label;
  Colour colour;
};

extern const std::array<ThemePreset, 4> THEME_PRESETS;
extern const std::array<AccentSwatch, 6> ACCENT_SWATCHES;

struct Appearance {
  std::string preset = "dunkel";
  std::optional<std::array<std::uint8_t, 3>> accent;
  float scale = 1.0f;
  std::uint8_t radius = 10;
  std::string lang = "de";
  bool mic_on = false;
  bool snd_on = false;
  std::optional<std::string> mic_dev;
  std::optional<std::string> spk_dev;
  bool operator==(const Appearance&) const = default;
};

// The text sizes of the look, already multiplied by the scale.
struct TextSizes {
  float heading = 20, body = 14, button = 14, small = 11.5f, mono = 14;
  float scale = 1;
};

Theme current_theme();
TextSizes current_text_sizes();
Appearance default_appearance();

// The preset's colours with the accent applied (the "dunkel" colours for an
// unknown preset key).
Theme theme_for(const Appearance& appearance);

// Reading: any subset of keys, each checked on its own; anything unusable
// falls back to the default.
Appearance parse_appearance(std::string_view text);
// Writing: every key (accent only when set), sorted, two-space indentation,
// no final newline.
std::string appearance_json(const Appearance& appearance);

std::filesystem::path appearance_path();
Appearance load_appearance();
Appearance load_appearance_from(const std::filesystem::path& file);
// Written through a temporary file in the same folder and renamed over the
// old one, so a crash never leaves half a file.
Status write_appearance_file(const std::filesystem::path& file, const Appearance& appearance);

// Sets the session audio choices, the process-wide Theme and the text sizes.
void apply_appearance_globals(const Appearance& appearance);
// Writes the look into a toolkit style.
void apply_style(ImGuiStyle& style, const Theme& theme, const Appearance& appearance);
// Both of the above, on the current toolkit context.
void apply_appearance(const Appearance& appearance);
// True while the current toolkit style still carries the current Theme.
bool style_matches_theme(const ImGuiStyle& style, const Theme& theme);

}  // namespace ze
