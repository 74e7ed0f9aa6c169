#pragma once
// The program's fonts in the one font atlas that every window shares:
// "ui" (regular) and "ui_bold" from the system's font files, each baked at a
// few pixel sizes and scaled to the exact size a widget asks for.

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace ze {

enum class FontFamily { Proportional, Head, Mono };

struct FontSetup {
  bool ui_loaded = false;    // "ui" came from a file
  bool bold_loaded = false;  // "ui_bold" came from a file
  std::filesystem::path ui_file;
  std::filesystem::path bold_file;
};

// Candidate files, first readable one wins.
std::span<const std::filesystem::path> ui_font_candidates();
std::span<const std::filesystem::path> bold_font_candidates();

// The atlas shared by all windows.
ImFontAtlas& shared_font_atlas();

// Fills the shared atlas once (later calls return the first result). The
// glyphs cover Latin-1, Latin Extended-A, the typographic marks the texts
// use and every character of the given texts.
const FontSetup& build_fonts(std::span<const std::string_view> texts = {});
// The same with explicit candidate lists (tests).
FontSetup build_fonts_into(ImFontAtlas& atlas, std::span<const std::filesystem::path> ui,
                           std::span<const std::filesystem::path> bold,
                           std::span<const std::string_view> texts);

// The characters the atlas always covers beyond the texts.
std::u32string_view extra_glyphs();
bool font_has_glyph(const ImFont* font, char32_t c);

// Pushes the family's font at the given size in points for a scope.
class FontScope {
 public:
  FontScope(FontFamily family, float size);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  ImFont* font_ = nullptr;
  float saved_scale_ = 1;
};

// The baked font of the family that suits the size best (none before
// build_fonts).
ImFont* family_font(FontFamily family, float size);
// Sets the default font of the current context to body text of that size.
void use_body_font(float size);

}  // namespace ze
