#include "meetui/devicesettings.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "meetui/meettexts.h"
#include "ui/fonts.h"

namespace ze {

const std::array<Colour, 6> SKIN_SWATCHES = {rgb(0xf7d9c4), rgb(0xeac09c), rgb(0xd2a07a),
                                             rgb(0xa9744f), rgb(0x7b4f33), rgb(0x4e311f)};
const std::array<Colour, 6> HAIR_SWATCHES = {rgb(0x1b1b1f), rgb(0x4a3324), rgb(0x8b5a2b),
                                             rgb(0xd8b46a), rgb(0xb03a2e), rgb(0x9a9aa6)};
const std::array<Colour, 4> EYE_SWATCHES = {rgb(0x3a2a1e), rgb(0x2f6ba8), rgb(0x357a4e), rgb(0x6b5a8c)};
const std::array<Colour, 6> BACKGROUND_SWATCHES = {rgb(0x111828), rgb(0x0e2a2e), rgb(0x24162e),
                                                   rgb(0x2a2112), rgb(0x1b1b1b), rgb(0x102e1c)};

float gate_marker_share(float noise_floor, std::uint8_t strictness) {
  return std::sqrt(std::clamp(noise_floor * (2 + 6 * strictness / 100.0f), 0.0f, 1.0f));
}

float level_share(float level) {
  return std::sqrt(std::clamp(level, 0.0f, 1.0f));
}

std::uint8_t strictness_from_slider(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

bool colour_swatch(const MeetPalette& pal, Colour colour, bool selected) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##swatch", ImVec2(20, 20));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 c(p.x + 10, p.y + 10);
  list->AddCircleFilled(c, 8, im(colour), 24);
  if (selected)
    list->AddCircle(c, 9.5f, im(pal.theme.accent), 24, 2);
  else if (hovered)
    list->AddCircle(c, 9.5f, im(pal.theme.border), 24, 1);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

namespace {

constexpr float kLabelColumn = 86;

void row_label(const MeetPalette& pal, std::string_view text) {
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + 3);
  meet_text(text, 11, pal.theme.muted);
  ImGui::SameLine(kLabelColumn);
  ImGui::SetCursorPosY(y);
}

template <std::size_t N>
void swatch_row(const MeetPalette& pal, std::string_view label, const std::array<Colour, N>& colours,
                std::uint8_t& value) {
  ImGui::PushID(label.data(), label.data() + label.size());
  row_label(pal, label);
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) ImGui::SameLine(0, 4);
    ImGui::PushID(static_cast<int>(i));
    if (colour_swatch(pal, colours[i], value == i)) value = static_cast<std::uint8_t>(i);
    ImGui::PopID();
  }
  ImGui::PopID();
}

void avatar_editor(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions) {
  LookBytes look = look_bytes(view.avatar_look);
  swatch_row(pal, mt("Haut"), SKIN_SWATCHES, look[2]);
  swatch_row(pal, mt("Haare"), HAIR_SWATCHES, look[3]);
  row_label(pal, mt("Frisur"));
  const std::string_view styles[4] = {mt("kurz"), mt("lang"), mt("ohne"), mt("Pony")};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) ImGui::SameLine(0, 4);
    ImGui::PushID(i);
    if (meet_button(pal, styles[i], look[4] == i)) look[4] = static_cast<std::uint8_t>(i);
    ImGui::PopID();
  }
  swatch_row(pal, mt("Augen"), EYE_SWATCHES, look[5]);
  swatch_row(pal, mt("Hintergrund"), BACKGROUND_SWATCHES, look[6]);
  {
    FontScope font(FontFamily::Proportional, 12.5f);
    bool glasses = look[0] != 0, beard = look[1] != 0;
    if (ImGui::Checkbox(std::string(mt("Brille")).c_str(), &glasses)) look[0] = glasses ? 1 : 0;
    ImGui::SameLine(0, 16);
    if (ImGui::Checkbox(std::string(mt("Bart")).c_str(), &beard)) look[1] = beard ? 1 : 0;
  }
  if (look != look_bytes(view.avatar_look)) actions.push_back(action::AvatarLook{look_from_bytes(look)});
  wrapped_text(mt("Die Lippen folgen der Lautstärke, nicht dem Wortlaut - mehr kann ohne Modell niemand."),
               10, pal.theme.muted, ImGui::GetContentRegionAvail().x);
}

void gate_meter(const MeetPalette& pal, const MeetingView& view) {
  const Theme& t = pal.theme;
  const float w = std::min(300.0f, ImGui::GetContentRegionAvail().x);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, 10));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(p, ImVec2(p.x + w, p.y + 10), im(t.card), 5);
  const float bar = w * level_share(view.mic_level);
  if (bar > 0)
    list->AddRectFilled(p, ImVec2(p.x + bar, p.y + 10), im(view.gate_open ? t.accent : t.muted), 5);
  const float mx = p.x + w * gate_marker_share(view.noise_floor, view.gate_strictness);
  list->AddLine(ImVec2(mx, p.y), ImVec2(mx, p.y + 10), im(t.accent), 1.5f);
}

void device_row(const MeetPalette& pal, const char* id, std::string_view icon, std::string_view heading,
                const std::vector<std::string>& names, std::size_t current, MeetingActions& actions,
                MeetingAction (*make)(std::size_t)) {
  settings_heading(pal, icon, heading);
  std::size_t pos = current;
  device_picker(id, names, 300, pos);
  if (pos != current) actions.push_back(make(pos));
}

}  // namespace

void settings_window(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions,
                     bool& settings_open) {
  const Theme& t = pal.theme;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  const float wrap = ImGui::GetContentRegionAvail().x;
  device_row(pal, "set_cam", "cam", mt("Kamera"), view.cameras, view.camera_index, actions,
             [](std::size_t i) -> MeetingAction { return action::PickCamera{i}; });
  if (!view.camera_label.empty())
    meet_text(mt_fmt("läuft: {}", shorten_text(view.camera_label, 42)), 10.5f, t.muted);
  device_row(pal, "set_mic", "mic", mt("Mikrofon"), view.microphones, view.mic_index, actions,
             [](std::size_t i) -> MeetingAction { return action::PickMic{i}; });
  device_row(pal, "set_spk", "sound", mt("Lautsprecher"), view.speakers, view.speaker_index, actions,
             [](std::size_t i) -> MeetingAction { return action::PickSpeaker{i}; });
  if (!view.mic_label.empty() || !view.speaker_label.empty())
    meet_text(
        mt_fmt("läuft: {} → {}", shorten_text(view.mic_label, 20), shorten_text(view.speaker_label, 20)),
        10.5f, t.muted);
  ImGui::Dummy(ImVec2(0, 4));
  settings_heading(pal, "user", mt("Avatar statt Kamera"));
  {
    FontScope font(FontFamily::Proportional, 12.5f);
    bool avatar = view.avatar_on;
    if (meet_check("##avatar", mt("Gezeichnetes Gesicht senden (Mund folgt der Stimme)"), avatar))
      actions.push_back(action::Avatar{avatar});
  }
  if (view.avatar_on) avatar_editor(pal, view, actions);
  ImGui::Dummy(ImVec2(0, 4));
  settings_heading(pal, "shield", mt("Rauschsperre"));
  {
    FontScope font(FontFamily::Proportional, 12.5f);
    bool gate = view.gate_on;
    if (meet_check("##gate_on", mt("Leises Rauschen nicht übertragen"), gate))
      actions.push_back(action::NoiseGate{gate, view.gate_strictness});
    if (view.gate_on) {
      float value = view.gate_strictness;
      ImGui::SetNextItemWidth(std::min(300.0f, wrap));
      const std::string format = "%.0f   " + std::string(mt("weniger streng  ↔  strenger"));
      if (ImGui::SliderFloat("##gate", &value, 0, 100, format.c_str())) {
        const std::uint8_t s = strictness_from_slider(value);
        if (s != view.gate_strictness) actions.push_back(action::NoiseGate{true, s});
      }
    }
  }
  if (view.gate_on) {
    gate_meter(pal, view);
    if (view.gate_open)
      meet_text(mt("geht raus"), 10, t.accent);
    else
      meet_text(mt("gesperrt – es geht gerade nichts raus"), 10, t.muted);
  }
  ImGui::Dummy(ImVec2(0, 4));
  if (meet_button(pal, mt("Geräte neu suchen"), false)) actions.push_back(action::RefreshDevices{});
  ImGui::SameLine();
  if (meet_button(pal, mt("Fertig"), true)) settings_open = false;
  wrapped_text(mt("Beim Wechsel setzt die Echounterdrückung kurz aus - das ist normal."), 10, t.muted, wrap);
  ImGui::PopStyleVar();
}

}  // namespace ze
