#include "ui/fonts.h"

#include <imgui.h>

#include <array>
#include <fstream>
#include <optional>

namespace ze {
namespace fs = std::filesystem;
namespace {

// Sizes in pixels at which each family is baked; a widget's size is reached
// by scaling the nearest larger one down.
constexpr std::array<float, 4> kBakedSizes = {13, 16, 21, 28};

struct Family {
  std::vector<ImFont*> fonts;  // one per baked size
};

std::array<Family, 3> families;  // indexed by FontFamily
ImVector<ImWchar> glyph_ranges;
std::optional<FontSetup> built;

const std::array<fs::path, 4> kUiCandidates = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
};
const std::array<fs::path, 4> kBoldCandidates = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
};
const std::array<fs::path, 2> kMonoCandidates = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/dejavu/DejaVuSansMono.ttf",
};

constexpr std::u32string_view kExtra = U"„“”‚‘’–—…•∞×·€✓✔→←↑↓▾▸▲▼●○";

std::optional<fs::path> first_readable(std::span<const fs::path> candidates) {
  for (const auto& p : candidates) {
    std::ifstream in(p, std::ios::binary);
    if (in && in.peek() != std::ifstream::traits_type::eof()) return p;
  }
  return std::nullopt;
}

void build_ranges(ImFontAtlas& atlas, std::span<const std::string_view> texts) {
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(atlas.GetGlyphRangesDefault());
  static const ImWchar latin_ext[] = {0x0100, 0x017F, 0};
  builder.AddRanges(latin_ext);
  for (char32_t c : kExtra) builder.AddChar(static_cast<ImWchar>(c));
  for (auto t : texts) builder.AddText(t.data(), t.data() + t.size());
  glyph_ranges.clear();
  builder.BuildRanges(&glyph_ranges);
}

std::vector<ImFont*> add_sizes(ImFontAtlas& atlas, const fs::path& file) {
  std::vector<ImFont*> out;
  for (float px : kBakedSizes) {
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    ImFont* f = atlas.AddFontFromFileTTF(file.c_str(), px, &cfg, glyph_ranges.Data);
    if (!f) return {};
    out.push_back(f);
  }
  return out;
}

}  // namespace

std::span<const fs::path> ui_font_candidates() {
  return kUiCandidates;
}
std::span<const fs::path> bold_font_candidates() {
  return kBoldCandidates;
}
std::u32string_view extra_glyphs() {
  return kExtra;
}

ImFontAtlas& shared_font_atlas() {
  static ImFontAtlas atlas;
  return atlas;
}

FontSetup build_fonts_into(ImFontAtlas& atlas, std::span<const fs::path> ui, std::span<const fs::path> bold,
                           std::span<const std::string_view> texts) {
  build_ranges(atlas, texts);
  FontSetup setup;
  for (auto& f : families) f.fonts.clear();
  if (auto p = first_readable(ui)) {
    families[0].fonts = add_sizes(atlas, *p);
    setup.ui_loaded = !families[0].fonts.empty();
    if (setup.ui_loaded) setup.ui_file = *p;
  }
  if (auto p = first_readable(bold)) {
    families[1].fonts = add_sizes(atlas, *p);
    setup.bold_loaded = !families[1].fonts.empty();
    if (setup.bold_loaded) setup.bold_file = *p;
  }
  if (auto p = first_readable(kMonoCandidates)) families[2].fonts = add_sizes(atlas, *p);
  // Without files the toolkit's own font stands in for every family; the
  // head family falls back to the proportional one.
  if (families[0].fonts.empty()) families[0].fonts = {atlas.AddFontDefault()};
  if (families[1].fonts.empty()) families[1].fonts = families[0].fonts;
  if (families[2].fonts.empty()) families[2].fonts = families[0].fonts;
  atlas.Build();
  return setup;
}

const FontSetup& build_fonts(std::span<const std::string_view> texts) {
  if (!built) built = build_fonts_into(shared_font_atlas(), kUiCandidates, kBoldCandidates, texts);
  return *built;
}

bool font_has_glyph(const ImFont* font, char32_t c) {
  if (!font || c > 0xFFFF) return false;
  const ImFontGlyph* g = const_cast<ImFont*>(font)->FindGlyphNoFallback(static_cast<ImWchar>(c));
  return g != nullptr;
}

ImFont* family_font(FontFamily family, float size) {
  const auto& fonts = families[static_cast<int>(family)].fonts;
  if (fonts.empty()) return nullptr;
  for (ImFont* f : fonts) {
    if (f->FontSize >= size) return f;
  }
  return fonts.back();
}

FontScope::FontScope(FontFamily family, float size) {
  font_ = family_font(family, size);
  if (!font_ || !ImGui::GetCurrentContext()) {
    font_ = nullptr;
    return;
  }
  saved_scale_ = font_->Scale;
  font_->Scale = size / font_->FontSize;
  ImGui::PushFont(font_);
}

FontScope::~FontScope() {
  if (!font_) return;
  // Restored first: popping back to the same font takes the size from its
  // scale at that moment.
  font_->Scale = saved_scale_;
  ImGui::PopFont();
}

void use_body_font(float size) {
  ImFont* f = family_font(FontFamily::Proportional, size);
  if (!f || !ImGui::GetCurrentContext()) return;
  // The body font's own scale gives the default text size; scopes restore
  // it when they end.
  f->Scale = size / f->FontSize;
  ImGui::GetIO().FontDefault = f;
}

}  // namespace ze
