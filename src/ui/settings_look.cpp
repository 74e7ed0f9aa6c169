// The look section of the settings page: preset tiles, the accent colour,
// text size and corner radius. It edits a copy of the appearance; a copy
// that differs is saved and applied in the same frame.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/texts.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/settings.h"
#include "ui/widgets.h"

namespace ze {
namespace {

constexpr float kTileW = 140, kTileH = 74;
constexpr float kSwatch = 22;

float scaled(float points) {
  return points * current_text_sizes().scale;
}

void text_in(ImDrawList* dl, ImVec2 pos, std::string_view text, float size, Colour colour) {
  FontScope font(FontFamily::Proportional, size);
  const std::string s(text);
  draw_text(dl, pos, im(colour), s);
}

// One tile: a small picture of the preset in its own colours.
bool preset_tile(const ThemePreset& row, bool selected, const Theme& current) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::PushID(row.key.data(), row.key.data() + row.key.size());
  const bool clicked = ImGui::InvisibleButton("##tile", ImVec2(kTileW, kTileH));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Theme& own = row.theme;
  auto box = [&](float x, float y, float w, float h, float r, Colour c) {
    dl->AddRectFilled(ImVec2(p.x + x, p.y + y), ImVec2(p.x + x + w, p.y + y + h), im(c), r);
  };
  box(0, 0, kTileW, kTileH, 8, own.bg);
  box(9, 9, 122, 18, 5, own.panel);
  box(9, 33, 54, 10, 4, own.accent);
  box(68, 33, 38, 10, 4, own.card);
  text_in(dl, ImVec2(p.x + 10, p.y + 50), row.label, 12, own.text);
  const float stroke = selected ? 2.0f : 1.0f;
  dl->AddRect(ImVec2(p.x + stroke / 2, p.y + stroke / 2),
              ImVec2(p.x + kTileW - stroke / 2, p.y + kTileH - stroke / 2),
              im(selected ? current.accent : current.border), 8, 0, stroke);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// Places the next item of a row that wraps: beside the last one when it
// still fits, else on a new line.
void next_in_wrapping_row(bool first, float item_w, float gap, float right) {
  if (first) return;
  ImGui::SameLine(0, gap);
  if (ImGui::GetCursorScreenPos().x + item_w > right) ImGui::NewLine();
}

void theme_preset_tiles(Appearance& a, const Theme& t) {
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  bool first = true;
  for (const ThemePreset& row : THEME_PRESETS) {
    next_in_wrapping_row(first, kTileW, 6, right);
    first = false;
    if (preset_tile(row, a.preset == row.key, t)) a.preset = std::string(row.key);
  }
}

std::array<std::uint8_t, 3> rgb_of(Colour c) {
  return {c.r, c.g, c.b};
}

bool swatch(const AccentSwatch& s, bool ringed, const Theme& t) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::PushID(s.label.data(), s.label.data() + s.label.size());
  const bool clicked = ImGui::InvisibleButton("##swatch", ImVec2(kSwatch, kSwatch));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + kSwatch, p.y + kSwatch), im(s.colour), 11);
  if (ringed)
    dl->AddRect(ImVec2(p.x - 2, p.y - 2), ImVec2(p.x + kSwatch + 2, p.y + kSwatch + 2), im(t.text), 13, 0,
                2.0f);
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const std::string label(s.label);
    ImGui::SetTooltip("%s", label.c_str());
  }
  return clicked;
}

// A button that shows whether it is chosen: filled with the selection
// colour while chosen, with the hover fill under the pointer.
bool same_as_preset_button(bool chosen, const Theme& t) {
  FontScope font(FontFamily::Proportional, current_text_sizes().body);
  const std::string text(tr("set.accent_preset"));
  const ImVec2 ts = ImGui::CalcTextSize(text.c_str());
  const ImVec2 size(ts.x + 2 * ImGui::GetStyle().FramePadding.x, kSwatch);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##same_as_preset", size);
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float r = ImGui::GetStyle().FrameRounding;
  const ImVec2 q(p.x + size.x, p.y + size.y);
  if (chosen) {
    dl->AddRectFilled(p, q, im(at(t.accent, 0.3f)), r);
  } else if (hovered) {
    dl->AddRectFilled(p, q, im(t.hover), r);
  }
  dl->AddRect(p, q, im(chosen ? t.accent : t.border), r);
  draw_text(dl, ImVec2(p.x + (size.x - ts.x) / 2, p.y + (size.y - ts.y) / 2), im(t.text), text);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

void accent_picker(std::optional<std::array<std::uint8_t, 3>>& accent, const Theme& t) {
  if (same_as_preset_button(!accent, t)) accent.reset();
  ImGui::SameLine(0, 6);
  for (const AccentSwatch& s : ACCENT_SWATCHES) {
    if (swatch(s, accent && *accent == rgb_of(s.colour), t)) accent = rgb_of(s.colour);
    ImGui::SameLine(0, 4);
  }
  ImGui::SameLine(0, 6);
  const Colour shown = accent ? Colour{(*accent)[0], (*accent)[1], (*accent)[2], 255} : t.accent;
  float picked[3] = {shown.r / 255.0f, shown.g / 255.0f, shown.b / 255.0f};
  if (ImGui::ColorEdit3(
          "##accent_pick", picked,
          ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel | ImGuiColorEditFlags_PickerHueBar)) {
    auto byte = [](float v) {
      return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
    };
    accent = std::array<std::uint8_t, 3>{byte(picked[0]), byte(picked[1]), byte(picked[2])};
  }
}

// Label in a 108 x 22 box, the slider, the value. True when it moved.
bool slider_row(const char* id, std::string_view label_key, float& value, float lo, float hi,
                const std::string& shown, const Theme& t) {
  const ImVec2 start = ImGui::GetCursorPos();
  {
    FontScope font(FontFamily::Proportional, scaled(12.5f));
    const float h = ImGui::CalcTextSize("A").y;
    ImGui::SetCursorPos(ImVec2(start.x, start.y + (22 - h) / 2));
  }
  text_at(tr(label_key), scaled(12.5f), t.muted);
  ImGui::SetCursorPos(ImVec2(start.x + 108, start.y));
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetNextItemWidth(std::clamp(avail - 66, 90.0f, 460.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, std::max(0.0f, (22 - ImGui::GetFontSize()) / 2)));
  const bool moved = ImGui::SliderFloat(id, &value, lo, hi, "", ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopStyleVar();
  ImGui::SameLine(0, 8);
  {
    FontScope font(FontFamily::Proportional, scaled(12.5f));
    const float h = ImGui::CalcTextSize("A").y;
    ImGui::SetCursorPosY(start.y + (22 - h) / 2);
  }
  text_at(shown, scaled(12.5f), t.text);
  ImGui::SetCursorPos(ImVec2(start.x, std::max(ImGui::GetCursorPosY(), start.y + 24)));
  return moved;
}

void look_settings(Appearance& a, const Theme& t) {
  slider_row("##scale", "set.size", a.scale, 0.85f, 1.35f, fmt::format("{:.0f} %", a.scale * 100), t);
  ImGui::Dummy(ImVec2(0, 6));
  float radius = a.radius;
  if (slider_row("##radius", "set.radius", radius, 0.0f, 16.0f, fmt::format("{:.0f} px", radius), t))
    a.radius = static_cast<std::uint8_t>(std::min(255L, std::lround(radius)));
  ImGui::Dummy(ImVec2(0, 6));
  if (secondary_button(tr("set.reset")).clicked) {
    std::string lang = a.lang;
    a = default_appearance();
    a.lang = std::move(lang);
  }
}

}  // namespace

void settings_look_section(MainApp& app, const Theme& t, float width) {
  Appearance copy = app.appearance;
  caption_label(tr("set.template"));
  {
    Card card(t, width);
    theme_preset_tiles(copy, t);
  }
  ImGui::Dummy(ImVec2(0, 8));
  caption_label(tr("set.accent"));
  {
    Card card(t, width);
    accent_picker(copy.accent, t);
  }
  ImGui::Dummy(ImVec2(0, 8));
  {
    Card card(t, width);
    look_settings(copy, t);
  }
  if (copy != app.appearance) save_appearance(app, copy);
}

}  // namespace ze
